#include "internal/storage/customer_storage.h"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <variant>

#include "internal/storage/import_log.h"
#include "internal/storage/json_file_store.h"

namespace storage {
namespace {

struct CustomerTraits {
  using Record = models::Customer;
  static Status Decode(const json::Value& v, Record* r) { return models::DecodeCustomer(v, r); }
  static void Write(json::Writer& w, const Record& r) { models::WriteCustomer(w, r); }
  static const std::string& Id(const Record& r) { return r.ID; }
  static clock_time::Time ListedBy(const Record& r) { return r.CreatedAt; }
};

using Store = JsonFileStore<CustomerTraits>;

using KeyMembers = DuplicateKey;

bool HasMember(const KeyMembers& key) {
  return std::find(key.begin(), key.end(), true) != key.end();
}

}  // namespace

DuplicateKey EditionDuplicateKey(const models::Edition& edition) {
  KeyMembers in_key{};
  for (std::size_t k = 0; k < in_key.size(); ++k) {
    const auto* text = std::get_if<models::CustomerText>(&models::kCustomerMembers[k].stored);
    in_key[k] = text != nullptr &&
                std::find(edition.duplicate_key.begin(), edition.duplicate_key.end(), *text) !=
                    edition.duplicate_key.end();
  }
  return in_key;
}

namespace {

// Appends a member's quoted text to a key text. A reader reads U+FFFD both from the character
// itself and from the escape written for a byte that is not UTF-8; the key holds both as the
// escape, so that texts that read back alike have one key.
void AppendKeyPart(std::string_view quoted, std::string* key) {
  static constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";
  for (std::size_t at = quoted.find(kReplacementCharacter); at != std::string_view::npos;
       at = quoted.find(kReplacementCharacter)) {
    key->append(quoted.substr(0, at)).append("\\ufffd");
    quoted.remove_prefix(at + kReplacementCharacter.size());
  }
  key->append(quoted);
}

// The text by which records count as the same customer in an import: the duplicate-key members
// in member order as the data file stores them, quoted strings one after another, so that the
// text tells records apart unambiguously, and equal for records whose key members read back
// alike. Taken from a record, or from a record's compact JSON (false when that is not a
// record's).
void AppendKeyText(const models::Customer& record, const KeyMembers& in_key, std::string* key) {
  const std::size_t start = key->size();
  for (std::size_t k = 0; k < in_key.size(); ++k) {
    if (in_key[k]) {
      json::AppendQuoted(
          *key, record.*std::get<models::CustomerText>(models::kCustomerMembers[k].stored));
    }
  }
  // Most texts hold no U+FFFD: only those are laid out again.
  if (key->find('\xEF', start) != std::string::npos) {
    const std::string quoted = key->substr(start);
    key->resize(start);
    AppendKeyPart(quoted, key);
  }
}

bool AppendKeyText(std::string_view encoded, const KeyMembers& in_key, std::string* key) {
  const auto& members = models::kCustomerMembers;
  std::size_t k = 0;
  // Passes the extensions a record without them does not write.
  auto skip_unwritten = [&](std::string_view name) {
    while (k < members.size() && members[k].extension() && members[k].key != name) ++k;
  };
  bool laid_out = true;  // every written member in member order, as records are written
  const bool whole =
      json::ForEachMember(encoded, [&](std::string_view name, std::string_view text) {
        skip_unwritten(name);
        if (k >= in_key.size() || name != members[k].key) {
          laid_out = false;
        } else if (in_key[k]) {
          AppendKeyPart(text, key);
        }
        ++k;
      });
  skip_unwritten({});
  return whole && laid_out && k == in_key.size();
}

std::size_t KeyHash(std::string_view key_text) { return std::hash<std::string_view>()(key_text); }

// The key hash of each record of a list (a snapshot, or the records a change edits) beside its
// position, sorted by hash, so that the records whose key text equals a row's are found without
// holding their keys.
using KeyIndex = std::vector<std::pair<std::size_t, std::uint32_t>>;

template <typename List>
KeyIndex IndexKeys(const List& records, const KeyMembers& in_key) {
  KeyIndex index;
  index.reserve(records.size());
  std::string key;
  for (std::size_t i = 0; i < records.size(); ++i) {
    key.clear();
    if (AppendKeyText(records.Encoded(i), in_key, &key)) {
      index.emplace_back(KeyHash(key), static_cast<std::uint32_t>(i));
    }
  }
  std::sort(index.begin(), index.end());
  return index;
}

// Whether a record of the list that index was made from may have a key text of that hash.
bool MayHoldKey(const KeyIndex& index, std::size_t hash) {
  auto it = std::lower_bound(index.begin(), index.end(), std::pair{hash, std::uint32_t{0}});
  return it != index.end() && it->first == hash;
}

// The position of the first record of the list that index was made from whose key text is key,
// of hash hash; Snapshot::npos when none has.
template <typename List>
std::size_t StoredWithKey(const KeyIndex& index, const List& records, std::string_view key,
                          std::size_t hash, const KeyMembers& in_key, std::string* scratch) {
  std::size_t first = Snapshot::npos;
  for (auto it = std::lower_bound(index.begin(), index.end(), std::pair{hash, std::uint32_t{0}});
       it != index.end() && it->first == hash; ++it) {
    scratch->clear();
    if (AppendKeyText(records.Encoded(it->second), in_key, scratch) && *scratch == key) {
      first = std::min<std::size_t>(first, it->second);
    }
  }
  return first;
}

// The position of the first record of records whose key text is customer's, or npos; none
// for a key without members.
template <typename List>
std::size_t FirstWithKeyOf(const models::Customer& customer, const List& records,
                           const KeyMembers& in_key) {
  if (!HasMember(in_key)) return Snapshot::npos;
  std::string key;
  AppendKeyText(customer, in_key, &key);
  std::string stored_key;
  for (std::size_t i = 0; i < records.size(); ++i) {
    stored_key.clear();
    if (AppendKeyText(records.Encoded(i), in_key, &stored_key) && stored_key == key) return i;
  }
  return Snapshot::npos;
}

class customerStorage final : public CustomerStorage {
 public:
  customerStorage(std::string file_path, models::Edition edition, clock_time::Clock now)
      : store_(std::move(file_path), edition.customers_latest_first),
        edition_(edition),
        now_(std::move(now)) {}

  Status CurrentRecords(std::shared_ptr<const Snapshot>* snapshot) override {
    return store_.Current(snapshot);
  }
  bool TryCurrentRecords(std::shared_ptr<const Snapshot>* snapshot) override {
    return store_.TryCurrent(snapshot);
  }
  SnapshotFile* File() override { return &store_.file(); }

  Status CreateCustomer(models::Customer customer, std::string* assigned_id) override {
    return store_.Create(std::move(customer), now_, assigned_id);
  }

  // By the rule an import applies to its rows (CustomerImport): equal key texts.
  Status CustomerExists(const models::Customer& customer, bool* exists) override {
    std::shared_ptr<const Snapshot> stored;
    if (Status s = store_.Current(&stored); !s.ok()) return s;
    *exists = FirstWithKeyOf(customer, *stored, EditionDuplicateKey(edition_)) != Snapshot::npos;
    return Status::OK();
  }

  Status DeleteCustomer(const std::string& id) override { return store_.EraseFirst(id); }

  Status GetAllCustomers(std::vector<models::Customer>* customers) override {
    return store_.ReadAll(customers, true);
  }

  Status GetCustomerByID(const std::string& id,
                         std::optional<models::Customer>* customer) override {
    return store_.FindByID(id, customer);
  }

  Status UpdateCustomer(const std::string& id, const models::UpdateCustomerRequest& r) override {
    return store_.EditFirst(id, [&](models::Customer& c) { models::ApplyCustomerChange(r, &c); });
  }

  Status UpdateCustomers(const std::vector<std::string>& ids,
                         const models::UpdateCustomerRequest& r, std::size_t* updated) override {
    return store_.EditEach(
        ids, [&](models::Customer& c) { models::ApplyCustomerChange(r, &c); }, updated);
  }

  CustomerImport NewImport() override {
    // A store that cannot be read now is tested, as always, when the rows are saved.
    std::shared_ptr<const Snapshot> stored;
    if (!store_.Current(&stored).ok()) stored = nullptr;
    return CustomerImport(edition_, now_, std::move(stored));
  }

  Status ImportCustomers(CustomerImport rows, ImportResult* result) override {
    *result = ImportResult();
    RecordBatch& batch = rows.records();
    Status s = store_.Modify([&](Store::Records& records) {
      // The rows were tested against the records as they stood while the upload was read;
      // records stored since then are caught here.
      const KeyMembers& in_key = rows.key();
      const KeyIndex stored_keys = HasMember(in_key) ? IndexKeys(records, in_key) : KeyIndex();
      int stored_before = 0;
      std::string key;
      std::string stored_key;
      for (std::size_t i = 0; i < batch.size(); ++i) {
        if (rows.forced(i) || !MayHoldKey(stored_keys, rows.key_hash(i))) continue;
        key.clear();
        AppendKeyText(batch.Encoded(i), in_key, &key);
        if (StoredWithKey(stored_keys, records, key, rows.key_hash(i), in_key, &stored_key) !=
            Snapshot::npos) {
          batch.Drop(i);
          result->dropped.push_back(i);
          ++stored_before;
        }
      }
      result->imported = static_cast<int>(batch.size()) - stored_before;
      result->duplicates = rows.duplicates() + stored_before;
      records.Append(std::move(batch));
      return result->imported > 0;
    });
    return s;
  }

  Status RemoveUnchanged(const std::vector<std::pair<std::string, std::string>>& removals,
                         RemovalResult* result) override {
    return store_.Modify([&](Store::Records& records) {
      *result = RemovalResult();
      // Positions by identifier, the first record of each as the other operations find it.
      std::unordered_map<std::string_view, std::size_t> position_of;
      position_of.reserve(records.size());
      for (std::size_t i = records.size(); i-- > 0;) position_of[records.Id(i)] = i;
      std::vector<std::size_t> erased;
      for (const auto& [id, digest] : removals) {
        const auto found = position_of.find(id);
        if (found == position_of.end()) {
          ++result->gone;
        } else if (ImportLogs::RecordDigest(records.Encoded(found->second)) != digest) {
          ++result->changed;
        } else {
          erased.push_back(found->second);
          position_of.erase(found);
        }
      }
      std::sort(erased.begin(), erased.end());
      records.EraseAll(erased);
      result->removed = static_cast<int>(erased.size());
      return !erased.empty();
    });
  }

 private:
  Store store_;
  const models::Edition edition_;
  const clock_time::Clock now_;
};

}  // namespace

CustomerImport::CustomerImport(models::Edition edition, clock_time::Clock now,
                               std::shared_ptr<const Snapshot> stored)
    : key_members_(EditionDuplicateKey(edition)), now_(std::move(now)), stored_(std::move(stored)) {
  keyed_ = HasMember(key_members_);
  if (stored_ != nullptr && keyed_) stored_keys_ = IndexKeys(*stored_, key_members_);
}

void CustomerImport::UseKey(const DuplicateKey& key) {
  key_members_ = key;
  keyed_ = HasMember(key_members_);
  stored_keys_.clear();
  if (stored_ != nullptr && keyed_) stored_keys_ = IndexKeys(*stored_, key_members_);
}

void CustomerImport::Expect(std::size_t rows) {
  rows = std::min<std::size_t>(rows, 1 << 20);
  records_.Reserve(rows);
  hashes_.reserve(rows);
}

CustomerImport::Added CustomerImport::Take(models::Customer& candidate, bool forced) {
  key_.clear();
  std::uint32_t* slot = nullptr;
  std::size_t hash = 0;
  if (keyed_) {
    AppendKeyText(candidate, key_members_, &key_);
    hash = KeyHash(key_);
    slot = FindSlot(hash);
    if (!forced) {
      if (*slot != 0) {
        ++duplicates_;
        return {Added::Kind::kRepeatsKept, *slot - std::size_t{1}};
      }
      if (stored_ != nullptr) {
        if (const std::size_t at =
                StoredWithKey(stored_keys_, *stored_, key_, hash, key_members_, &stored_key_);
            at != Snapshot::npos) {
          ++duplicates_;
          return {Added::Kind::kRepeatsStored, at};
        }
      }
    }
  }
  if (candidate.ID.empty()) candidate.ID = ids_->Next();
  Store::Complete(candidate, now_);
  encoded_.clear();
  json::Writer writer(encoded_);
  models::WriteCustomer(writer, candidate);
  records_.Add(encoded_, candidate.ID, candidate.CreatedAt);
  hashes_.push_back(hash);
  if (forced) {
    forced_.resize(records_.size(), false);
    forced_.back() = true;
  }
  // A forced repeat leaves the slot to the row kept first.
  if (slot != nullptr && *slot == 0) {
    *slot = static_cast<std::uint32_t>(records_.size());
    if (2 * records_.size() >= slots_.size()) Rehash();
  }
  return {Added::Kind::kKept, records_.size() - 1};
}

// The slot of a kept row whose key text is key_, else the empty slot where it belongs; probed
// linearly.
std::uint32_t* CustomerImport::FindSlot(std::size_t hash) {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    std::uint32_t& slot = slots_[i];
    if (slot == 0) return &slot;
    if (hashes_[slot - 1] != hash) continue;
    // A file repeating one row asks for the same kept row again and again.
    if (kept_key_row_ != slot - 1) {
      kept_key_.clear();
      kept_key_row_ =
          AppendKeyText(records_.Encoded(slot - 1), key_members_, &kept_key_) ? slot - 1 : SIZE_MAX;
    }
    if (kept_key_row_ == slot - 1 && kept_key_ == key_) return &slot;
  }
}

void CustomerImport::Rehash() {
  std::vector<std::uint32_t> slots(2 * slots_.size(), 0);
  const std::size_t mask = slots.size() - 1;
  for (std::uint32_t index = 1; index <= hashes_.size(); ++index) {
    std::size_t i = hashes_[index - 1] & mask;
    while (slots[i] != 0) i = (i + 1) & mask;
    slots[i] = index;
  }
  slots_ = std::move(slots);
}

Status CustomerStorage::CurrentRecords(std::shared_ptr<const Snapshot>* snapshot) {
  std::vector<models::Customer> records;
  if (Status s = GetAllCustomers(&records); !s.ok()) return s;
  *snapshot = MakeSnapshot<CustomerTraits>(records);
  return Status::OK();
}

std::unique_ptr<CustomerStorage> NewCustomerStorage(std::string file_path, models::Edition edition,
                                                    clock_time::Clock now) {
  return std::make_unique<customerStorage>(std::move(file_path), edition, std::move(now));
}

}  // namespace storage
