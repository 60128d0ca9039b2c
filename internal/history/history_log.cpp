/*
 * Keeps the history of a store's records as JSON lines in segment files, with an index in memory
 * that finds entries by number, record, group or deletion. A save gathers its lines in a
 * SaveRound, writes them with a seal before the data file is replaced, and adds a commit mark
 * afterwards; only marked entries are indexed. Loading rebuilds the index from the files and
 * settles a save that was cut off between seal and mark. Readers copy what they need from the
 * index under the mutex and read the files without it.
 */
#include "internal/history/history_log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <utility>

#include "internal/json/json.h"
#include "internal/logging/logging.h"
#include "internal/storage/import_log.h"

namespace history {
namespace {

constexpr std::string_view kSuffix = ".jsonl";
constexpr std::int64_t kDay = 24 * 3600;

// Makes each folder on the path in turn: "./data/history" tries "./data", then "./data/history". A
// folder that exists already is no failure, and the empty start of an absolute path is skipped.
Status MakeFolder(const std::string& folder) {
  std::string partial;
  for (std::size_t i = 0; i <= folder.size(); ++i) {
    if (i == folder.size() || folder[i] == '/') {
      if (!partial.empty() && partial != "." && ::mkdir(partial.c_str(), 0755) != 0 &&
          errno != EEXIST) {
        return SystemError("mkdir", partial, errno);
      }
    }
    if (i < folder.size()) partial += folder[i];
  }
  return Status::OK();
}

// A new file's name is durable only once its folder is synced; without this a crash could lose a
// segment whose content was synced.
Status SyncFolder(const std::string& folder) {
  files::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid() || ::fsync(fd.get()) != 0) return SystemError("sync", folder, errno);
  return Status::OK();
}

// Entry 251 of the store "customers" begins "customers-000000000251.jsonl". SegmentFirst accepts
// exactly this form, so the two must change together.
std::string SegmentName(std::string_view name, std::uint64_t first) {
  char digits[32];
  std::snprintf(digits, sizeof digits, "%012llu", static_cast<unsigned long long>(first));
  return std::string(name) + "-" + digits + std::string(kSuffix);
}

// The first entry number of a segment file name of the store called name, or 0.
std::uint64_t SegmentFirst(std::string_view file_name, std::string_view name) {
  if (!file_name.starts_with(name) || !file_name.ends_with(kSuffix)) return 0;
  std::string_view rest = file_name.substr(name.size());
  // The exact length keeps out a store whose name merely begins with this one. Entry numbers start
  // at 1, which leaves 0 free to mean no segment.
  if (rest.size() != 1 + 12 + kSuffix.size() || rest[0] != '-') return 0;
  std::uint64_t first = 0;
  for (char c : rest.substr(1, 12)) {
    if (c < '0' || c > '9') return 0;
    first = first * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return first;
}

std::string UtcTime(const clock_time::Time& t) {
  return clock_time::Time::FromUnix(t.unix_seconds(), t.nanoseconds(), 0).Format();
}

// The members of an entry line before its record texts, read back as an object.
constexpr std::string_view kBeforeMember = ",\"before\":";

// The action a change is recorded as: the context's, else what it did.
std::string_view ActionOf(const storage::ChangeContext& context, std::string_view before,
                          std::string_view after) {
  // An empty text stands for no record, so an empty before means the record was created and an
  // empty after that it was deleted.
  if (!context.action.empty()) return context.action;
  if (before.empty()) return "create";
  if (after.empty()) return "delete";
  return "update";
}

// Undoing a creation deletes the record too, but such a deletion is not put in the bin.
bool Binned(std::string_view action, bool deletion) { return deletion && action != "undo"; }

// What the index takes of an entry line: its identifier, group and action, and whether it is a
// deletion. False when the line is not an entry this log wrote.
bool ReadKeys(std::string_view line, std::string* id, std::string* group, std::string* action,
              bool* deletion) {
  // Quotes inside JSON strings are escaped, so the first match is the member itself and not text
  // from a user or identifier. Closing the cut line with a brace gives a small object to parse,
  // and the record texts are never parsed here.
  const std::size_t cut = line.find(kBeforeMember);
  if (cut == std::string_view::npos) return false;
  json::Value head;
  if (!json::ParseWhole(std::string(line.substr(0, cut)) + "}", &head).ok()) return false;
  const json::Value* id_value = json::FindLastMember(head, "id");
  const json::Value* group_value = json::FindLastMember(head, "group");
  const json::Value* action_value = json::FindLastMember(head, "action");
  if (id_value == nullptr || group_value == nullptr || action_value == nullptr) return false;
  *id = id_value->string();
  *group = group_value->string();
  *action = action_value->string();
  *deletion = line.ends_with("\"after\":null}");
  return true;
}

// The record texts of an entry line: between its members "before" and "after", and after
// "after" (the records' own members are a record type's, never these two).
void RecordTexts(std::string_view line, std::string* before, std::string* after) {
  constexpr std::string_view kAfterMember = ",\"after\":";
  const std::size_t b = line.find(kBeforeMember);
  // The search runs from the end because the text of the record before the change lies between the
  // two members. The texts are cut out as they stand, so they come back byte for byte as they were
  // written.
  const std::size_t a = line.rfind(kAfterMember);
  before->clear();
  after->clear();
  if (b == std::string_view::npos || a == std::string_view::npos || a < b) return;
  const std::string_view before_text =
      line.substr(b + kBeforeMember.size(), a - b - kBeforeMember.size());
  std::string_view after_text = line.substr(a + kAfterMember.size());
  after_text.remove_suffix(1);  // the entry's closing brace
  if (before_text != "null") *before = before_text;
  if (after_text != "null") *after = after_text;
}

}  // namespace

// The hash serves only the index in memory and is never written to a file. Two keys may share a
// hash, so whoever looks up by it must compare the real text afterwards.
std::uint64_t KeyHash(std::string_view key) { return std::hash<std::string_view>()(key); }

// The order of members is part of the format: ReadKeys parses what stands before "before" and
// knows a deletion by the line's end, and RecordTexts relies on "after" being last. The record
// texts go in raw, so each must be one JSON value without a line break, since loading splits the
// file at line breaks.
void AppendEntryLine(std::string& out, std::string_view time, const storage::ChangeContext& context,
                     std::string_view id, std::string_view before, std::string_view after) {
  json::Writer writer(out);
  writer.BeginObject();
  writer.Key("time");
  writer.String(time);
  writer.Key("user");
  writer.String(context.user);
  writer.Key("action");
  writer.String(ActionOf(context, before, after));
  writer.Key("group");
  writer.String(context.group);
  writer.Key("id");
  writer.String(id);
  writer.Key("before");
  if (before.empty()) {
    writer.Null();
  } else {
    writer.Raw(before);
  }
  writer.Key("after");
  if (after.empty()) {
    writer.Null();
  } else {
    writer.Raw(after);
  }
  writer.EndObject();
}

// The entries of one save, gathered as the save's changes are made and written when it seals.
class HistoryLog::SaveRound final : public Round {
 public:
  // The time is taken once, so all entries of a save carry the same one.
  explicit SaveRound(HistoryLog& log) : log_(log), time_(UtcTime(log.options_.now())) {}
  ~SaveRound() override {
    // A round dropped after its seal counts as failed. Without this in_flight_ would stay set and
    // edits found in the data file would be put off with nothing to write them.
    if (sealed_ && !finished_) Finish(false);
  }

  void Add(const storage::ChangeContext& context, std::string_view id, std::string_view before,
           std::string_view after) override {
    Pending p;
    // Offsets count from the start of this round's text, as its place in the file is not known
    // before Seal. Lines of 100 and 80 bytes get offsets 0 and 101: the line break is not part of
    // a length.
    p.offset = static_cast<std::uint32_t>(text_.size());
    AppendEntryLine(text_, time_, context, id, before, after);
    p.length = static_cast<std::uint32_t>(text_.size() - p.offset);
    text_ += '\n';
    p.id_hash = KeyHash(id);
    p.group_hash = KeyHash(context.group);
    p.binned = Binned(ActionOf(context, before, after), after.empty());
    pending_.push_back(p);
  }

  // Writes the gathered lines and a seal naming the inode of the new data file, and syncs them
  // before returning. Should the program stop before the mark is written, LoadSegment compares
  // that inode with the data file's to learn whether the save took effect. A round without changes
  // writes nothing and leaves Finish nothing to do.
  Status Seal(ino_t data_file) override {
    if (pending_.empty()) return Status::OK();
    std::shared_ptr<files::UniqueFd> fd;
    std::string path;
    {
      locking::MutexLock lock(log_.mutex_);
      if (Status s = log_.RollIfDue(); !s.ok()) return s;
      seal_ = log_.next_seal_++;
      Segment& segment = log_.segments_.back();
      // Segments are numbered from the first one this process knew, dropped ones included, so the
      // number stays right when Compact removes segments from the front.
      segment_ = log_.dropped_segments_ + static_cast<std::uint32_t>(log_.segments_.size() - 1);
      base_ = segment.size;
      fd = segment.fd;
      path = segment.path;
      // From here until Finish the file's end belongs to this round. The lock is released before
      // the write and the sync, so readers need not wait for the disk.
      log_.in_flight_ = true;
    }
    // Set before the write, so that Finish also cuts off a text that was written only in part.
    sealed_ = true;
    text_ +=
        "{\"seal\":" + std::to_string(seal_) + ",\"inode\":" + std::to_string(data_file) + "}\n";
    if (Status s = files::WriteAll(fd->get(), text_, path); !s.ok()) return s;
    if (::fdatasync(fd->get()) != 0) return SystemError("sync", path, errno);
    return Status::OK();
  }

  void Finish(bool committed) override {
    finished_ = true;
    if (!sealed_) return;
    locking::MutexLock lock(log_.mutex_);
    // Still the segment Seal wrote to: Compact keeps the last segment, and edits, which could
    // begin a new one, are put off while a save is in flight. This needs rounds to be sealed one
    // at a time.
    Segment& segment = log_.segments_.back();
    if (committed) {
      const std::string mark = "{\"committed\":" + std::to_string(seal_) + "}\n";
      if (files::WriteAll(segment.fd->get(), mark, segment.path).ok()) {
        log_.Index(segment_, base_, pending_);
        // With a base of 1000, a text of 300 bytes and the 16 bytes of {"committed":7} and its
        // line break, the next save begins at 1316.
        segment.size = base_ + static_cast<std::int64_t>(text_.size() + mark.size());
        segment.last_entry_unix = log_.options_.now().unix_seconds();
      }
    } else if (::ftruncate(segment.fd->get(), base_) != 0) {
      logging::Println("history: could not cut a failed save off " + segment.path);
    }
    // The flag is cleared and the size settled first; the edits put off meanwhile then follow the
    // save, or take its place if it was cut off.
    log_.in_flight_ = false;
    for (const auto& edits : log_.deferred_edits_) log_.WriteEdits(edits);
    log_.deferred_edits_.clear();
  }

 private:
  HistoryLog& log_;
  const std::string time_;
  std::string text_;
  std::vector<Pending> pending_;
  bool sealed_ = false;
  bool finished_ = false;
  std::uint64_t seal_ = 0;
  std::uint32_t segment_ = 0;
  // Where the round's text begins in the segment: the base for its entries' offsets, and the
  // length a failed save is cut back to.
  std::int64_t base_ = 0;
};

HistoryLog::HistoryLog(LogOptions options) : options_(std::move(options)) {}

HistoryLog::~HistoryLog() = default;

// The log is handed over only when all segments loaded; on a failure *log is left as it was.
Status HistoryLog::Open(LogOptions options, std::unique_ptr<HistoryLog>* log) {
  std::unique_ptr<HistoryLog> opened(new HistoryLog(std::move(options)));
  if (Status s = opened->Load(); !s.ok()) return s;
  *log = std::move(opened);
  return Status::OK();
}

// Opens the segment file, making it when it does not exist, and takes size and times from the
// file. The time of the last entry is at first the file's modification time; LoadSegment replaces
// it when an entry's own time can be read.
Status HistoryLog::OpenSegment(std::uint64_t first, Segment* segment) {
  segment->first = first;
  segment->path = options_.folder + "/" + SegmentName(options_.name, first);
  const int fd = ::open(segment->path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return SystemError("open", segment->path, errno);
  segment->fd = std::make_shared<files::UniqueFd>(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return SystemError("stat", segment->path, errno);
  segment->size = st.st_size;
  segment->last_entry_unix = st.st_mtim.tv_sec;
  segment->begun_day = options_.now().unix_seconds() / kDay;
  return Status::OK();
}

Status HistoryLog::Load() {
  std::vector<std::uint64_t> firsts;
  if (DIR* folder = ::opendir(options_.folder.c_str())) {
    while (const struct dirent* entry = ::readdir(folder)) {
      if (const std::uint64_t first = SegmentFirst(entry->d_name, options_.name); first != 0) {
        firsts.push_back(first);
      }
    }
    ::closedir(folder);
  }
  // A folder lists its files in no set order, while entry numbers are given in the order the
  // segments are loaded.
  std::sort(firsts.begin(), firsts.end());
  locking::MutexLock lock(mutex_);
  if (firsts.empty()) {
    // Made with the first entry, as the data files are with the first change.
    Segment none;
    none.first = 1;
    none.begun_day = options_.now().unix_seconds() / kDay;
    segments_.push_back(std::move(none));
    return Status::OK();
  }
  first_number_ = firsts.front();
  for (std::size_t i = 0; i < firsts.size(); ++i) {
    Segment segment;
    if (Status s = OpenSegment(firsts[i], &segment); !s.ok()) return s;
    // The segment must be in the list before it is loaded, because LoadSegment takes its number
    // from the list's size and Index may read entries back from it.
    segments_.push_back(std::move(segment));
    // A segment's entries follow on from the ones before it, whatever its name says.
    segments_.back().first = first_number_ + refs_.size();
    if (Status s = LoadSegment(segments_.back(), i + 1 == firsts.size()); !s.ok()) return s;
  }
  // The segment written next was begun when its first line was.
  struct stat st {};
  if (::stat(segments_.back().path.c_str(), &st) == 0 && segments_.back().size > 0) {
    segments_.back().begun_day = st.st_mtim.tv_sec / kDay;
  }
  return Status::OK();
}

// Reads a whole segment and indexes the entries that a commit mark follows. Entries wait in
// pending until their mark comes. In the last segment, what remains without a mark is either
// completed, when its seal names the present data file, or cut off.
Status HistoryLog::LoadSegment(Segment& segment, bool last) {
  std::string content;
  content.resize(static_cast<std::size_t>(segment.size));
  std::size_t got = 0;
  while (got < content.size()) {
    const ssize_t n = ::pread(segment.fd->get(), content.data() + got, content.size() - got,
                              static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return SystemError("read", segment.path, n < 0 ? errno : EIO);
    got += static_cast<std::size_t>(n);
  }
  const std::uint32_t index = dropped_segments_ + static_cast<std::uint32_t>(segments_.size() - 1);
  std::vector<Pending> pending;
  std::size_t group_start = 0;  // where the entries not yet committed begin
  std::uint64_t sealed = 0;
  ino_t sealed_inode = 0;
  std::string id, group, action;
  std::string_view last_entry;
  std::size_t at = 0;
  while (at < content.size()) {
    const std::size_t end = content.find('\n', at);
    if (end == std::string::npos) break;  // a line cut short: not committed
    const std::string_view line = std::string_view(content).substr(at, end - at);
    if (line.starts_with("{\"seal\":")) {
      json::Value seal;
      if (json::ParseWhole(line, &seal).ok()) {
        const json::Value* number = json::FindLastMember(seal, "seal");
        const json::Value* inode = json::FindLastMember(seal, "inode");
        if (number != nullptr && inode != nullptr) {
          sealed = static_cast<std::uint64_t>(number->number());
          // Reading the number's text as an integer keeps every digit of a large inode.
          sealed_inode = static_cast<ino_t>(std::stoull(inode->number_text()));
        }
      }
    } else if (line.starts_with("{\"committed\":")) {
      // The offsets in pending already count from the start of the file, so the base is 0.
      Index(index, 0, pending);
      pending.clear();
      next_seal_ = std::max(next_seal_, sealed + 1);
      sealed = 0;
      // All up to this mark is settled; a later cut goes back to here.
      group_start = end + 1;
    } else {
      bool deletion = false;
      if (!ReadKeys(line, &id, &group, &action, &deletion)) {
        logging::Println("history: " + segment.path + ": unreadable line at byte " +
                         std::to_string(at) + " left out");
      } else {
        pending.push_back({static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(line.size()),
                           KeyHash(id), KeyHash(group), Binned(action, deletion)});
        last_entry = line;
      }
    }
    at = end + 1;
  }
  // The segment's age is its last entry's.
  if (!last_entry.empty()) {
    json::Value head;
    if (json::ParseWhole(std::string(last_entry.substr(0, last_entry.find(kBeforeMember))) + "}",
                         &head)
            .ok()) {
      const json::Value* time = json::FindLastMember(head, "time");
      if (time != nullptr) {
        if (auto t = clock_time::ParseRFC3339(time->string())) {
          segment.last_entry_unix = t->unix_seconds();
        }
      }
    }
  }
  if (!last) return Status::OK();
  // The last save: committed when the data file is the one its seal names.
  struct stat data {};
  if (sealed != 0 && !pending.empty() && ::stat(options_.data_file.c_str(), &data) == 0 &&
      data.st_ino == sealed_inode) {
    const std::string mark = "{\"committed\":" + std::to_string(sealed) + "}\n";
    // A mark written only in part may follow the seal, so the file is cut right after the seal's
    // line before a whole mark is added.
    const std::size_t sealed_end = content.find('\n', content.rfind("{\"seal\":")) + 1;
    if (::ftruncate(segment.fd->get(), static_cast<off_t>(sealed_end)) != 0 ||
        !files::WriteAll(segment.fd->get(), mark, segment.path).ok()) {
      return SystemError("write", segment.path, errno);
    }
    Index(index, 0, pending);
    next_seal_ = std::max(next_seal_, sealed + 1);
    segment.size = static_cast<std::int64_t>(sealed_end + mark.size());
    return Status::OK();
  }
  // Bytes without a mark must go before anything is appended, or the next mark would cover them
  // too. If the last mark ends at byte 420 of 500, the file is cut to 420 and the next save begins
  // there.
  if (group_start != content.size()) {
    if (::ftruncate(segment.fd->get(), static_cast<off_t>(group_start)) != 0) {
      return SystemError("truncate", segment.path, errno);
    }
    if (::fdatasync(segment.fd->get()) != 0) return SystemError("sync", segment.path, errno);
  }
  segment.size = static_cast<std::int64_t>(group_start);
  return Status::OK();
}

// Makes sure the last segment is open and fit to take entries. A new one is begun when the current
// one has reached segment_bytes or was begun on another UTC day. The caller holds the mutex, and
// no save may be in flight, since that save counts on its segment staying last.
Status HistoryLog::RollIfDue() {
  if (segments_.back().fd == nullptr) {
    if (Status s = MakeFolder(options_.folder); !s.ok()) return s;
    Segment first;
    if (Status s = OpenSegment(segments_.back().first, &first); !s.ok()) return s;
    if (Status s = SyncFolder(options_.folder); !s.ok()) return s;
    segments_.back() = std::move(first);
  }
  const Segment& current = segments_.back();
  const std::int64_t today = options_.now().unix_seconds() / kDay;
  // An empty segment stays in use whatever its age: no entry has been added since it began, so the
  // next one would get the same number and file name.
  if (current.size == 0) return Status::OK();
  if (current.size < static_cast<std::int64_t>(options_.segment_bytes) &&
      current.begun_day == today) {
    return Status::OK();
  }
  Segment next;
  // The name carries the number the next entry will get: with first_number_ 1 and 250 entries
  // indexed, 251.
  if (Status s = OpenSegment(first_number_ + refs_.size(), &next); !s.ok()) return s;
  if (Status s = SyncFolder(options_.folder); !s.ok()) return s;
  segments_.push_back(std::move(next));
  return Status::OK();
}

// Gives the entries the next numbers in order and links each to the one before it with the same
// identifier hash. Their lines must already be in the file, because a check of the bin reads them
// back. The base is added to each offset: 0 when loading, else where the written text begins.
void HistoryLog::Index(std::uint32_t segment, std::int64_t base,
                       const std::vector<Pending>& pending) {
  for (const Pending& p : pending) {
    const std::uint64_t number = first_number_ + refs_.size();
    Ref ref;
    ref.segment = segment;
    ref.offset = static_cast<std::uint32_t>(base + p.offset);
    ref.length = p.length;
    // If entry 5 follows entry 2 of the same hash, 5 gets 2 as its previous and becomes the last.
    // A previous of 0 ends the chain.
    auto [last, inserted] = last_of_id_.try_emplace(p.id_hash, number);
    if (!inserted) {
      ref.previous = last->second;
      last->second = number;
    }
    // Added before the bin is looked at, so that the numbers of later entries in this call count
    // it, and a deletion earlier in the same save can be found.
    refs_.push_back(ref);
    // The record's deletion before this entry leaves the bin (another record of the same hash
    // stays: the rare case of two identifiers alike in hash is told apart by their texts).
    if (ref.previous != 0 && bin_.contains(ref.previous)) {
      Entry earlier, now_entry;
      const Ref* earlier_ref = RefOf(ref.previous);
      if (earlier_ref != nullptr && ReadRef(*earlier_ref, FdOf(*earlier_ref), &earlier).ok() &&
          ReadRef(ref, FdOf(ref), &now_entry).ok() && earlier.id == now_entry.id) {
        bin_.erase(ref.previous);
      }
    }
    // Comes after the removal above, so a record deleted again is in the bin with its newest
    // deletion only.
    if (p.binned) bin_.insert(number);
    group_entries_[p.group_hash].push_back(number);
  }
}

void HistoryLog::WriteEdits(const std::vector<storage::RecordChange>& changes) {
  if (!RollIfDue().ok()) return;
  Segment& segment = segments_.back();
  // A group per read that found the edits.
  const storage::ChangeContext context{
      .user = "file", .action = "", .group = storage::ImportLogs::NewId()};
  const std::string time = UtcTime(options_.now());
  std::string text;
  std::vector<Pending> pending;
  for (const storage::RecordChange& change : changes) {
    Pending p;
    p.offset = static_cast<std::uint32_t>(text.size());
    AppendEntryLine(text, time, context, change.id, change.before, change.after);
    p.length = static_cast<std::uint32_t>(text.size() - p.offset);
    text += '\n';
    p.id_hash = KeyHash(change.id);
    p.group_hash = KeyHash(context.group);
    p.binned = change.after.empty();
    pending.push_back(p);
  }
  // The edits are in the data file already, so there is no save to wait for: entries, seal and
  // mark go out in one write, with inode 0 because no new data file belongs to them.
  const std::uint64_t seal = next_seal_++;
  text += "{\"seal\":" + std::to_string(seal) +
          ",\"inode\":0}\n{\"committed\":" + std::to_string(seal) + "}\n";
  if (!files::WriteAll(segment.fd->get(), text, segment.path).ok()) {
    logging::Println("history: could not write the edits found in " + options_.data_file);
    return;
  }
  // The size must still be the old one here, as it is where this text begins.
  Index(dropped_segments_ + static_cast<std::uint32_t>(segments_.size() - 1), segment.size,
        pending);
  segment.size += static_cast<std::int64_t>(text.size());
  segment.last_entry_unix = options_.now().unix_seconds();
}

std::unique_ptr<storage::SaveJournal::Round> HistoryLog::Begin() {
  return std::make_unique<SaveRound>(*this);
}

void HistoryLog::FileEdited(std::vector<storage::RecordChange> changes) {
  locking::MutexLock lock(mutex_);
  // A save in flight has fixed its base and may cut the file back to it, which would take edits
  // written now along with it.
  if (in_flight_) {
    deferred_edits_.push_back(std::move(changes));
  } else {
    WriteEdits(changes);
  }
}

// Numbers run without gaps, so an entry's place is its distance from the first: with 101 first,
// entry 103 is at place 2. Null means that it was compacted away or not yet given.
const HistoryLog::Ref* HistoryLog::RefOf(std::uint64_t number) const {
  if (number < first_number_ || number >= first_number_ + refs_.size()) return nullptr;
  return &refs_[number - first_number_];
}

// The shared pointer keeps the file open for a reader after Compact has removed the segment, so
// the read can still finish.
std::shared_ptr<files::UniqueFd> HistoryLog::FdOf(const Ref& ref) const {
  return segments_[ref.segment - dropped_segments_].fd;
}

Status HistoryLog::ReadRef(const Ref& ref, const std::shared_ptr<files::UniqueFd>& fd,
                           Entry* entry) {
  std::string line(ref.length, '\0');
  std::size_t got = 0;
  while (got < line.size()) {
    const ssize_t n = ::pread(fd->get(), line.data() + got, line.size() - got,
                              ref.offset + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ends before the indexed line does, which is a failure and not a shorter
    // entry.
    if (n <= 0) return Status::IoError("read history of " + options_.name);
    got += static_cast<std::size_t>(n);
  }
  json::Value value;
  if (Status s = json::ParseWhole(line, &value); !s.ok()) return s;
  auto text = [&](std::string_view key) {
    const json::Value* member = json::FindLastMember(value, key);
    return member != nullptr && member->kind() == json::Value::Kind::kString ? member->string()
                                                                             : std::string();
  };
  entry->time = text("time");
  entry->user = text("user");
  entry->action = text("action");
  entry->group = text("group");
  entry->id = text("id");
  RecordTexts(line, &entry->before, &entry->after);
  return Status::OK();
}

Status HistoryLog::ReadEntry(std::uint64_t number, Entry* entry) {
  Ref ref;
  std::shared_ptr<files::UniqueFd> fd;
  {
    locking::MutexLock lock(mutex_);
    const Ref* found = RefOf(number);
    if (found == nullptr) return Status::NotFound("no history entry " + std::to_string(number));
    // A copy, since Compact may remove the element as soon as the lock is released.
    ref = *found;
    fd = FdOf(ref);
  }
  entry->number = number;
  return ReadRef(ref, fd, entry);
}

// Gives up to limit entries of a record, newest first. The chain follows the hash and may hold
// other records' entries, so it is gathered whole and the limit counts only entries whose
// identifier matches.
Status HistoryLog::RecordHistory(std::string_view id, std::size_t limit,
                                 std::vector<Entry>* entries) {
  entries->clear();
  std::vector<std::uint64_t> chain;
  {
    locking::MutexLock lock(mutex_);
    const auto last = last_of_id_.find(KeyHash(id));
    for (std::uint64_t n = last == last_of_id_.end() ? 0 : last->second; n != 0;) {
      const Ref* ref = RefOf(n);
      // Older entries were compacted away, so the chain ends here.
      if (ref == nullptr) break;
      chain.push_back(n);
      n = ref->previous;
    }
  }
  for (const std::uint64_t n : chain) {
    if (entries->size() >= limit) break;
    Entry entry;
    if (Status s = ReadEntry(n, &entry); !s.ok()) {
      if (s.code() == StatusCode::kNotFound) continue;  // compacted meanwhile
      return s;
    }
    if (entry.id == id) entries->push_back(std::move(entry));
  }
  return Status::OK();
}

bool HistoryLog::Latest(std::string_view id, Entry* entry) {
  std::vector<Entry> entries;
  if (!RecordHistory(id, 1, &entries).ok() || entries.empty()) return false;
  *entry = std::move(entries.front());
  return true;
}

// Gives a group's entries oldest first, the order in which Index added their numbers; entries of
// another group with the same hash are left out.
Status HistoryLog::Group(std::string_view group, std::vector<Entry>* entries) {
  entries->clear();
  std::vector<std::uint64_t> numbers;
  {
    locking::MutexLock lock(mutex_);
    const auto found = group_entries_.find(KeyHash(group));
    if (found != group_entries_.end()) numbers = found->second;
  }
  for (const std::uint64_t n : numbers) {
    Entry entry;
    if (Status s = ReadEntry(n, &entry); !s.ok()) {
      if (s.code() == StatusCode::kNotFound) continue;
      return s;
    }
    if (entry.group == group) entries->push_back(std::move(entry));
  }
  return Status::OK();
}

Status HistoryLog::Deleted(std::uint64_t before, std::size_t limit, std::vector<Entry>* entries) {
  entries->clear();
  std::vector<std::uint64_t> numbers;
  {
    locking::MutexLock lock(mutex_);
    // The bin is ordered by number and walked backwards, newest first, with before itself left
    // out. With 3, 7 and 9 in the bin, before 9 and limit 2 give 7 and 3; passing the last number
    // received gives the next page.
    auto it = before == 0 ? bin_.end() : bin_.lower_bound(before);
    while (it != bin_.begin() && numbers.size() < limit) numbers.push_back(*--it);
  }
  for (const std::uint64_t n : numbers) {
    Entry entry;
    if (Status s = ReadEntry(n, &entry); !s.ok()) {
      if (s.code() == StatusCode::kNotFound) continue;
      return s;
    }
    entries->push_back(std::move(entry));
  }
  return Status::OK();
}

bool HistoryLog::InBin(std::uint64_t number) {
  locking::MutexLock lock(mutex_);
  return bin_.contains(number);
}

std::size_t HistoryLog::entries() {
  locking::MutexLock lock(mutex_);
  return refs_.size();
}

// Drops whole segments from the front while their last entry is older than the retention time, and
// stops at the first that is young enough. The last segment always stays, since new entries go
// there. Entry numbers are never given again: first_number_ moves up as entries go.
void HistoryLog::Compact() {
  const std::int64_t cutoff = options_.now().unix_seconds() - options_.retention_seconds;
  locking::MutexLock lock(mutex_);
  bool dropped = false;
  while (segments_.size() > 1 && segments_.front().last_entry_unix < cutoff) {
    const std::uint64_t end = segments_[1].first;
    // If the next segment begins at 101, entries up to 100 leave the index and first_number_
    // becomes 101.
    while (first_number_ < end && !refs_.empty()) {
      refs_.pop_front();
      ++first_number_;
    }
    ::unlink(segments_.front().path.c_str());
    segments_.pop_front();
    // Keeps FdOf right after the list has moved up: segment number 3 was at position 3 and, with
    // one dropped, is at position 2.
    ++dropped_segments_;
    dropped = true;
  }
  if (!dropped) return;
  // The predicates below see a copy: the lock analysis does not follow it into lambdas.
  const std::uint64_t first = first_number_;
  bin_.erase(bin_.begin(), bin_.lower_bound(first));
  // If even the last entry of a hash is gone, its whole chain is. A chain with a newer end stays,
  // and its links to dropped entries end at RefOf's null.
  std::erase_if(last_of_id_, [first](const auto& last) { return last.second < first; });
  for (auto it = group_entries_.begin(); it != group_entries_.end();) {
    std::erase_if(it->second, [first](std::uint64_t n) { return n < first; });
    it = it->second.empty() ? group_entries_.erase(it) : std::next(it);
  }
}

}  // namespace history
