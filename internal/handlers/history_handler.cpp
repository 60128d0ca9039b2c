/*
 * Answers HTTP requests that list, undo, delete and restore stored records, pairing each record
 * type's file with its change log. Reading handlers take entries from the log and write them as
 * JSON with a difference per member. Undo and Restore turn log entries into reversals, which
 * Reverse applies only where a record still has the text expected of it. Changes are made inside a
 * file's Modify callback, under a RequestGroup that lives until the handler ends. That shared
 * group is what ties customers to the follow-ups deleted with them, so the bin can count them and
 * a restore can bring them back.
 */
#include "internal/handlers/history_handler.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "internal/handlers/replies.h"
#include "internal/storage/import_log.h"

namespace handlers {
namespace {

using history::Entry;

// 16 << 20 is 16,777,216 bytes, the limit ReadBody hands to DecodeBody.
constexpr std::size_t kBodyLimit = 16 << 20;
constexpr std::string_view kCustomers = "customers";
constexpr std::string_view kFollowUps = "followups";
// The member by which a follow-up names its customer.
constexpr std::string_view kCustomerName = "customerName";

void WriteFailure(web::ResponseWriter& w, int status, std::string_view message) {
  std::string text;
  json::Writer writer(text);
  writer.BeginObject();
  writer.Key("error");
  writer.String(message);
  writer.EndObject();
  WriteJSON(w, status, text);
}

// The text of member key (as written, quoted) of a compact record, or empty.
std::string MemberText(std::string_view record, std::string_view key) {
  std::string found;
  json::ForEachMember(record, [&](std::string_view k, std::string_view text) {
    // No early exit: if a member is repeated, the one visited last wins.
    if (k == key) found = text;
  });
  return found;
}

// An empty text stands for "no record", as before a creation or after a deletion, and must become
// null because Raw with nothing would leave the key without a value.
void WriteRecordOrNull(json::Writer& writer, std::string_view record) {
  if (record.empty()) {
    writer.Null();
  } else {
    writer.Raw(record);
  }
}

// The members an update changed, in the order of the record after it.
void WriteChanges(json::Writer& writer, const Entry& entry) {
  // Vectors rather than maps, so that the members keep the order in which the record has them.
  std::vector<std::pair<std::string, std::string>> before;
  std::vector<std::pair<std::string, std::string>> after;
  auto gather = [](std::string_view record, std::vector<std::pair<std::string, std::string>>* out) {
    // An absent record has no JSON object to walk.
    if (record.empty()) return;
    json::ForEachMember(record, [&](std::string_view key, std::string_view text) {
      out->emplace_back(std::string(key), std::string(text));
    });
  };
  gather(entry.before, &before);
  gather(entry.after, &after);
  auto text_of = [](const std::vector<std::pair<std::string, std::string>>& members,
                    const std::string& key) -> const std::string* {
    for (const auto& [k, text] : members) {
      if (k == key) return &text;
    }
    return nullptr;
  };
  // A null pointer means the member is missing on that side and is written as null, which reads
  // the same as a member whose stored value is null.
  auto write_change = [&](const std::string& key, const std::string* was, const std::string* is) {
    writer.BeginObject();
    writer.Key("member");
    writer.String(key);
    writer.Key("before");
    writer.Raw(was != nullptr ? std::string_view(*was) : "null");
    writer.Key("after");
    writer.Raw(is != nullptr ? std::string_view(*is) : "null");
    writer.EndObject();
  };
  writer.BeginArray();
  // Only an update has both texts. A creation or deletion gets an empty list, since the whole
  // record already stands under "after" or "before".
  if (!entry.before.empty() && !entry.after.empty()) {
    for (const auto& [key, text] : after) {
      const std::string* was = text_of(before, key);
      // Values are compared as JSON text, not by meaning. From {"a":1,"b":2} to
      // {"a":1,"b":3,"c":4} this writes b (2 to 3) and c (null to 4).
      if (was == nullptr || *was != text) write_change(key, was, &text);
    }
    // Members the update removed are not in the later record, so they need a pass of their own and
    // come last.
    for (const auto& [key, text] : before) {
      if (text_of(after, key) == nullptr) write_change(key, &text, nullptr);
    }
  }
  writer.EndArray();
}

void WriteEntryMembers(json::Writer& writer, std::string_view type, const Entry& entry) {
  writer.Key("number");
  writer.Int(static_cast<std::int64_t>(entry.number));
  writer.Key("type");
  writer.String(type);
  writer.Key("id");
  writer.String(entry.id);
  writer.Key("time");
  writer.String(entry.time);
  writer.Key("user");
  writer.String(entry.user);
  writer.Key("action");
  writer.String(entry.action);
  writer.Key("group");
  writer.String(entry.group);
  writer.Key("before");
  WriteRecordOrNull(writer, entry.before);
  writer.Key("after");
  WriteRecordOrNull(writer, entry.after);
  writer.Key("changes");
  WriteChanges(writer, entry);
}

// A whole number query parameter within [low, high], else fallback.
std::int64_t QueryNumber(const web::Request& r, std::string_view key, std::int64_t fallback,
                         std::int64_t low, std::int64_t high) {
  const std::string text = r.QueryValue(key);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be a number: "12x" stops early and "ten" fails, so both give the fallback,
  // as does a number too large for 64 bits. A readable number out of range is clamped instead:
  // with a range of 1 to 10000, 0 gives 1 and 50000 gives 10000.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return fallback;
  return std::clamp(value, low, high);
}

// GET handlers read the log's files: they run where waiting is allowed.
bool MayRead(web::ResponseWriter& w) {
  // On false the request has been handed on, so the handler must return at once without writing a
  // reply.
  if (web::MayWait()) return true;
  w.RunWhereWaitingIsAllowed();
  return false;
}

// On false the 400 reply is already written and the caller only has to return. On true the body is
// an object, so members can be looked up in it.
bool ReadBody(web::ResponseWriter& w, const web::Request& r, json::Value* body) {
  if (!DecodeBody(r, body, kBodyLimit).ok() || body->kind() != json::Value::Kind::kObject) {
    WriteFailure(w, 400, "Invalid request body");
    return false;
  }
  return true;
}

// A member of another kind counts as absent, so callers test for an empty string only.
std::string StringMember(const json::Value& body, std::string_view key) {
  const json::Value* member = json::FindLastMember(body, key);
  return member != nullptr && member->kind() == json::Value::Kind::kString ? member->string()
                                                                           : std::string();
}

// Only a JSON true counts; the string "true" or the number 1 gives false.
bool BoolMember(const json::Value& body, std::string_view key) {
  const json::Value* member = json::FindLastMember(body, key);
  return member != nullptr && member->kind() == json::Value::Kind::kBool && member->boolean();
}

// The change group of what this request changes: the request's own (its X-Change-Group header,
// set by the server's wrapper), else a new one; with action, it holds for the scope.
class RequestGroup {
 public:
  // The current context is read before scope_ replaces it, so a group set for the request is
  // carried on and the new scope adds the action to it.
  explicit RequestGroup(std::string action)
      : group_(storage::CurrentChangeContext().group.empty()
                   ? storage::ImportLogs::NewId()
                   : storage::CurrentChangeContext().group),
        scope_({.user = "", .action = std::move(action), .group = group_}) {}
  const std::string& group() const { return group_; }

 private:
  // Must stay declared before scope_: members are initialized in this order, and scope_ is built
  // from group_.
  const std::string group_;
  storage::ScopedChangeContext scope_;
};

// What putting one record back means: the text it must have now (empty: absent) and the text it
// gets (empty: removed).
struct Reversal {
  // Undoing a creation has the record's text in expected and an empty restored; undoing a deletion
  // has it the other way round.
  std::string id;
  std::string expected;
  std::string restored;
};

// Applies reversals to file in one change; those whose record no longer has the expected text
// are left alone and listed in changed. When all_or_none, one such record leaves every record
// alone. Counts in *applied the records put back.
Status Reverse(storage::SnapshotFile& file, const std::vector<Reversal>& reversals,
               bool all_or_none, std::vector<std::string>* changed, int* applied) {
  *applied = 0;
  std::vector<std::string> changed_here;
  // The callback can only return a bool, so a failure to decode a record is carried out of it
  // here.
  Status decoded;
  Status saved = file.Modify([&](storage::RecordEditor& editor) {
    // Emptied on entry, so that running the callback again would not list an id twice.
    changed_here.clear();
    std::vector<std::pair<std::size_t, const Reversal*>> replaced;
    std::vector<std::size_t> erased;
    std::vector<const Reversal*> appended;
    // Sorts the reversals into three lists before editing anything, so that all_or_none can still
    // refuse and the positions found stay true for the edits below.
    for (const Reversal& reversal : reversals) {
      const std::size_t at = editor.Find(reversal.id);
      const std::string_view now = at == storage::Snapshot::npos ? "" : editor.Encoded(at);
      // An absent record compares as empty text, so one check covers both "unchanged since" and
      // "still absent".
      if (now != reversal.expected) {
        changed_here.push_back(reversal.id);
      } else if (reversal.restored.empty()) {
        // Expected and restored are both empty when a group created a record and then deleted it.
        // If it is still absent there is nothing to do, and it is not counted.
        if (at != storage::Snapshot::npos) erased.push_back(at);
      } else if (at == storage::Snapshot::npos) {
        appended.push_back(&reversal);
      } else {
        replaced.emplace_back(at, &reversal);
      }
    }
    if (all_or_none && !changed_here.empty()) return false;
    std::string encoded;
    std::string id;
    clock_time::Time listed_by;
    // Replacements come before erasures because the positions were found in the unedited records:
    // erasing position 2 would move the record at 5 to 4.
    for (const auto& [at, reversal] : replaced) {
      if (decoded = file.ReadRecord(reversal->restored, &encoded, &id, &listed_by); !decoded.ok())
        return false;
      editor.Replace(at, encoded, id, listed_by);
    }
    // Two reversals with one id would give the same position twice; each position is passed once,
    // in ascending order.
    std::sort(erased.begin(), erased.end());
    erased.erase(std::unique(erased.begin(), erased.end()), erased.end());
    editor.EraseAll(erased);
    for (const Reversal* reversal : appended) {
      if (decoded = file.ReadRecord(reversal->restored, &encoded, &id, &listed_by); !decoded.ok())
        return false;
      editor.Append(encoded, id, listed_by);
    }
    *applied = static_cast<int>(replaced.size() + erased.size() + appended.size());
    // Returns false when no record was put back, so there is nothing to save.
    return *applied > 0;
  });
  // Looked at first, because a decoding failure shows in the callback's result only as false, the
  // same as having nothing to do.
  if (!decoded.ok()) return decoded;
  // Appended only on success, so a failed call leaves the caller's list as it was.
  if (saved.ok()) changed->insert(changed->end(), changed_here.begin(), changed_here.end());
  return saved;
}

// The reversals that undo entries of one store (in the order made): per record, back to its
// text before its first entry, from its text after its last.
std::vector<Reversal> ReversalsOf(const std::vector<Entry>& entries) {
  std::vector<Reversal> reversals;
  std::unordered_map<std::string, std::size_t> index;
  for (const Entry& entry : entries) {
    // The index maps an id to its place in reversals; the size before the push is the place a new
    // one gets.
    auto [it, inserted] = index.try_emplace(entry.id, reversals.size());
    if (inserted) reversals.push_back({entry.id, entry.after, entry.before});
    // Each later entry moves only expected, while restored stays at the first entry's before.
    // Entries A to B and then B to C give expected C, restored A. This depends on the entries
    // being in the order made.
    reversals[it->second].expected = entry.after;
  }
  return reversals;
}

void WriteChanged(json::Writer& writer,
                  const std::vector<std::pair<std::string, std::string>>& changed) {
  writer.Key("changed");
  writer.BeginArray();
  for (const auto& [type, id] : changed) {
    writer.BeginObject();
    writer.Key("type");
    writer.String(type);
    writer.Key("id");
    writer.String(id);
    writer.EndObject();
  }
  writer.EndArray();
}

}  // namespace

// Returns a pointer into kept_, or null for a type that is not kept; callers turn null into a 400.
const HistoryHandler::Kept* HistoryHandler::Find(std::string_view name) const {
  for (const Kept& kept : kept_) {
    if (kept.name == name) return &kept;
  }
  return nullptr;
}

// Replies with one record's log entries, each with its changes. An unknown type or missing id is
// refused before the log is read.
void HistoryHandler::RecordHistory(web::ResponseWriter& w, const web::Request& r) const {
  if (!MayRead(w)) return;
  const Kept* kept = Find(r.QueryValue("type"));
  const std::string id = r.QueryValue("id");
  if (kept == nullptr || id.empty()) {
    WriteFailure(w, 400, "Give type (a record type) and id");
    return;
  }
  std::vector<Entry> entries;
  const auto limit = static_cast<std::size_t>(QueryNumber(r, "limit", 100, 1, 10000));
  if (!StoreSucceeded(w, kept->log->RecordHistory(id, limit, &entries))) return;
  std::string text;
  json::Writer writer(text);
  writer.BeginObject();
  writer.Key("entries");
  writer.BeginArray();
  for (const Entry& entry : entries) {
    writer.BeginObject();
    WriteEntryMembers(writer, kept->name, entry);
    writer.EndObject();
  }
  writer.EndArray();
  writer.EndObject();
  WriteJSON(w, 200, text);
}

// Works in two passes: the first collects reversals from every store and compares them with the
// current records, the second applies them. A conflict is thus reported while every store is still
// untouched.
void HistoryHandler::Undo(web::ResponseWriter& w, const web::Request& r) const {
  json::Value body;
  if (!ReadBody(w, r, &body)) return;
  const std::string group = StringMember(body, "group");
  const bool skip_changed = BoolMember(body, "skipChanged");
  if (group.empty()) {
    WriteFailure(w, 400, "Give group: the change group to undo");
    return;
  }
  // Each store's reversals; checked against every store before any is changed.
  std::vector<std::pair<const Kept*, std::vector<Reversal>>> work;
  std::vector<std::pair<std::string, std::string>> changed;
  for (const Kept& kept : kept_) {
    std::vector<Entry> entries;
    if (!StoreSucceeded(w, kept.log->Group(group, &entries))) return;
    // Stores without entries are left out, so an empty work list means that no store has this
    // group.
    if (entries.empty()) continue;
    std::vector<Reversal> reversals = ReversalsOf(entries);
    std::shared_ptr<const storage::Snapshot> current;
    if (!StoreSucceeded(w, kept.file->Current(&current))) return;
    for (const Reversal& reversal : reversals) {
      const std::size_t at = current->Find(reversal.id);
      // The same comparison as in Reverse, made here on a snapshot so that nothing is modified.
      if ((at == storage::Snapshot::npos ? "" : current->Encoded(at)) != reversal.expected) {
        changed.emplace_back(kept.name, reversal.id);
      }
    }
    work.emplace_back(&kept, std::move(reversals));
  }
  if (work.empty()) {
    WriteFailure(w, 404, "Nothing to undo in this change group");
    return;
  }
  // Without skipChanged a single changed record stops the whole undo, and the 409 reply lists
  // every such record.
  if (!changed.empty() && !skip_changed) {
    std::string text;
    json::Writer writer(text);
    writer.BeginObject();
    writer.Key("error");
    writer.String("Some records have changed since; undo the rest with skipChanged");
    WriteChanged(writer, changed);
    writer.EndObject();
    WriteJSON(w, 409, text);
    return;
  }
  // Reverse compares again and reports the records it skips, so keeping the first pass's list
  // would name them twice.
  changed.clear();
  // Created once, ahead of the loop, so that the changes to all stores share one group, which the
  // reply returns.
  const RequestGroup undo("undo");
  int undone = 0;
  for (const auto& [kept, reversals] : work) {
    std::vector<std::string> changed_ids;
    int applied = 0;
    // Passes false for all_or_none: a record changed since the first pass is skipped and listed
    // under "changed" in the 200 reply, even without skipChanged.
    if (!StoreSucceeded(w, Reverse(*kept->file, reversals, false, &changed_ids, &applied))) return;
    undone += applied;
    for (std::string& id : changed_ids) changed.emplace_back(kept->name, std::move(id));
  }
  std::string text;
  json::Writer writer(text);
  writer.BeginObject();
  writer.Key("undone");
  writer.Int(undone);
  WriteChanged(writer, changed);
  writer.Key("group");
  writer.String(undo.group());
  writer.EndObject();
  WriteJSON(w, 200, text);
}

// Lists deleted records of one type. For customers, each item also tells how many follow-ups
// deleted in the same group are still in the bin.
void HistoryHandler::RecycleBin(web::ResponseWriter& w, const web::Request& r) const {
  if (!MayRead(w)) return;
  const Kept* kept = Find(r.QueryValue("type"));
  if (kept == nullptr) {
    WriteFailure(w, 400, "Give type (a record type)");
    return;
  }
  const auto limit = static_cast<std::size_t>(QueryNumber(r, "limit", 50, 1, 1000));
  // Parsed as a signed number with a lower bound of 0, so the cast to unsigned cannot wrap; an
  // absent parameter passes 0.
  const auto before = static_cast<std::uint64_t>(QueryNumber(r, "before", 0, 0, INT64_MAX));
  std::vector<Entry> entries;
  if (!StoreSucceeded(w, kept->log->Deleted(before, limit, &entries))) return;
  const bool customers = kept->name == kCustomers;
  const Kept* follow_ups = customers ? Find(kFollowUps) : nullptr;
  // Remembers the count by group, so that customers deleted together cause one read of the
  // follow-up log.
  std::unordered_map<std::string, int> follow_ups_of_group;
  std::string text;
  json::Writer writer(text);
  writer.BeginObject();
  writer.Key("items");
  writer.BeginArray();
  for (const Entry& entry : entries) {
    writer.BeginObject();
    WriteEntryMembers(writer, kept->name, entry);
    if (customers) {
      // The count belongs to the group, not to the single customer: if 3 customers were deleted
      // together with 7 follow-ups, each of the 3 items shows 7.
      auto [count, inserted] = follow_ups_of_group.try_emplace(entry.group, 0);
      if (inserted && follow_ups != nullptr) {
        std::vector<Entry> deleted_with;
        // A failed read leaves the count at 0 and the listing goes on, since the deleted records
        // themselves are already at hand.
        if (follow_ups->log->Group(entry.group, &deleted_with).ok()) {
          for (const Entry& f : deleted_with) count->second += follow_ups->log->InBin(f.number);
        }
      }
      writer.Key("followups");
      writer.Int(count->second);
    }
    writer.EndObject();
  }
  writer.EndArray();
  writer.EndObject();
  WriteJSON(w, 200, text);
}

// Puts one deleted record back from its latest log entry and, for a customer when "followups" is
// true, the follow-ups deleted in the same group.
void HistoryHandler::Restore(web::ResponseWriter& w, const web::Request& r) const {
  json::Value body;
  if (!ReadBody(w, r, &body)) return;
  const Kept* kept = Find(StringMember(body, "type"));
  const std::string id = StringMember(body, "id");
  if (kept == nullptr || id.empty()) {
    WriteFailure(w, 400, "Give type (a record type) and id");
    return;
  }
  Entry deletion;
  // Only the record's latest entry is considered, so one whose last change is not a deletion in
  // the bin gives a 404.
  if (!kept->log->Latest(id, &deletion) || !kept->log->InBin(deletion.number)) {
    WriteFailure(w, 404, "Not in the recycle bin");
    return;
  }
  const RequestGroup restore("restore");
  std::vector<std::string> changed;
  int restored = 0;
  // Empty expected text means the id must be absent now. If it is in use, Reverse changes nothing
  // and lists the id, which becomes the 409 below.
  if (!StoreSucceeded(
          w, Reverse(*kept->file, {{id, "", deletion.before}}, true, &changed, &restored))) {
    return;
  }
  if (!changed.empty()) {
    WriteFailure(w, 409, "A record with this id is stored again");
    return;
  }
  const Kept* follow_ups = kept->name == kCustomers ? Find(kFollowUps) : nullptr;
  if (follow_ups != nullptr && BoolMember(body, "followups")) {
    std::vector<Entry> deleted_with;
    if (!StoreSucceeded(w, follow_ups->log->Group(deletion.group, &deleted_with))) return;
    std::vector<Reversal> reversals;
    for (const Entry& f : deleted_with) {
      // A follow-up restored earlier still has its deletion entry in the group, so each entry is
      // checked against the bin.
      if (follow_ups->log->InBin(f.number)) reversals.push_back({f.id, "", f.before});
    }
    int follow_ups_restored = 0;
    // Follow-ups whose id is in use again are skipped rather than failing the request. With 7 in
    // the bin and 2 skipped, "restored" is 1 + 5 = 6.
    if (!reversals.empty() && !StoreSucceeded(w, Reverse(*follow_ups->file, reversals, false,
                                                         &changed, &follow_ups_restored))) {
      return;
    }
    restored += follow_ups_restored;
  }
  std::string text;
  json::Writer writer(text);
  writer.BeginObject();
  writer.Key("restored");
  writer.Int(restored);
  writer.Key("group");
  writer.String(restore.group());
  writer.EndObject();
  WriteJSON(w, 200, text);
}

// Deletes the listed records in one change and then, for customers when "followups" is true, the
// follow-ups bearing their names in a second change to the other file.
void HistoryHandler::BulkDelete(web::ResponseWriter& w, const web::Request& r) const {
  json::Value body;
  if (!ReadBody(w, r, &body)) return;
  const Kept* kept = Find(StringMember(body, "type"));
  const json::Value* ids = json::FindLastMember(body, "ids");
  if (kept == nullptr || ids == nullptr || ids->kind() != json::Value::Kind::kArray) {
    WriteFailure(w, 400, "Give type (a record type) and ids (a list of identifiers)");
    return;
  }
  // Holds views into body's strings, so body must outlive it. Being a set, it also drops repeated
  // ids, so no position is collected twice below.
  std::unordered_set<std::string_view> wanted;
  for (const json::Value& id : ids->array()) {
    // Items that are not strings are passed over without an error.
    if (id.kind() == json::Value::Kind::kString) wanted.insert(id.string());
  }
  const Kept* follow_ups =
      kept->name == kCustomers && BoolMember(body, "followups") ? Find(kFollowUps) : nullptr;
  // Covers both deletions below; Restore and RecycleBin find a customer's follow-ups by this
  // common group.
  const RequestGroup bulk("delete");
  int deleted = 0;
  std::set<std::string> names;  // of the customers deleted, as their member texts
  Status s = kept->file->Modify([&](storage::RecordEditor& editor) {
    std::vector<std::size_t> erased;
    // Names are gathered while the records still exist, and emptied first so that they match only
    // this run of the callback.
    names.clear();
    for (const std::string_view id : wanted) {
      const std::size_t at = editor.Find(id);
      // Unknown ids are ignored; the reply's "deleted" counts only the records found.
      if (at == storage::Snapshot::npos) continue;
      erased.push_back(at);
      if (follow_ups != nullptr) names.insert(MemberText(editor.Encoded(at), kCustomerName));
    }
    // The set yields ids in no particular order, so the positions have to be put in ascending
    // order.
    std::sort(erased.begin(), erased.end());
    editor.EraseAll(erased);
    deleted = static_cast<int>(erased.size());
    // When none of the ids is stored the callback returns false, and a successful Modify still
    // leads to a 200 reply with 0 deleted.
    return deleted > 0;
  });
  if (!StoreSucceeded(w, s)) return;
  int follow_ups_deleted = 0;
  if (follow_ups != nullptr && !names.empty()) {
    s = follow_ups->file->Modify([&](storage::RecordEditor& editor) {
      std::vector<std::size_t> erased;
      // Walks every follow-up, since they are matched by name and not by id. The positions come
      // out ascending, so no sort is needed.
      for (std::size_t i = 0; i < editor.size(); ++i) {
        if (names.contains(MemberText(editor.Encoded(i), kCustomerName))) erased.push_back(i);
      }
      editor.EraseAll(erased);
      follow_ups_deleted = static_cast<int>(erased.size());
      return follow_ups_deleted > 0;
    });
    if (!StoreSucceeded(w, s)) return;
  }
  std::string text;
  json::Writer writer(text);
  writer.BeginObject();
  writer.Key("deleted");
  writer.Int(deleted);
  writer.Key("followupsDeleted");
  writer.Int(follow_ups_deleted);
  writer.Key("group");
  writer.String(bulk.group());
  writer.EndObject();
  WriteJSON(w, 200, text);
}

}  // namespace handlers
