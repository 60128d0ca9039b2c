#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/clock/time.h"
#include "internal/storage/json_file_store.h"
#include "internal/storage/record_batch.h"
#include "internal/storage/snapshot.h"
#include "models/customer.h"
#include "models/edition.h"

namespace storage {

// Which of the customer's members, in member order, make up the key by which two customers count
// as the same, in an import and for CustomerExists alike: when those members read back alike. A
// key of no member at all makes no customer the same as another.
using DuplicateKey = std::array<bool, models::kCustomerMembers.size()>;

// The edition's key: its duplicate_key members.
DuplicateKey EditionDuplicateKey(const models::Edition& edition);

// CustomerImport gathers the rows of one import as the upload is read, before the store takes
// any of them. A row whose duplicate-key members read back alike with those of a row kept before,
// or of a record of stored (when given: the records as they stand while the upload is read), is
// only counted, unless it is forced in; any other is completed at once (a new identifier; the
// current time when its CreatedAt is the zero time) and kept as its compact JSON record with a
// hash of its key, so that a kept row costs about the bytes of its record. The key is the
// edition's unless UseKey chose another. Used by one thread.
class CustomerImport {
 public:
  CustomerImport(models::Edition edition, clock_time::Clock now,
                 std::shared_ptr<const Snapshot> stored = nullptr);

  // Makes room for as many rows as the upload says it holds (at most a sheet's million); room
  // never filled costs address space, not memory.
  void Expect(std::size_t rows);
  // Compares rows by key from now on; called before the first Add.
  void UseKey(const DuplicateKey& key);

  // What became of a row: kept (as kept row number of), or counted as the same customer as the
  // kept row of, or as the stored record at file position of (see StoredId).
  struct Added {
    enum class Kind { kKept, kRepeatsKept, kRepeatsStored };
    Kind kind = Kind::kKept;
    std::size_t of = 0;
  };
  // A forced row is kept even when it repeats a kept or stored one, and the store keeps it too.
  Added Add(models::Customer candidate, bool forced = false) { return Take(candidate, forced); }
  // As Add, taking the members of a kept candidate; a repeat leaves candidate as it was.
  Added Take(models::Customer& candidate, bool forced);

  const DuplicateKey& key() const { return key_members_; }
  bool forced(std::size_t i) const { return i < forced_.size() && forced_[i]; }
  // The identifier of the stored record at file position i, as Added names it.
  std::string_view StoredId(std::size_t i) const { return stored_->Id(i); }

  // Rows kept, and rows counted as repeats of kept or stored ones.
  std::size_t size() const { return records_.size(); }
  int duplicates() const { return duplicates_; }

  // For the store: the kept records and the hash of each one's key text.
  RecordBatch& records() { return records_; }
  std::size_t key_hash(std::size_t i) const { return hashes_[i]; }

 private:
  std::uint32_t* FindSlot(std::size_t hash);
  void Rehash();

  DuplicateKey key_members_;
  bool keyed_ = true;  // the key has a member
  clock_time::Clock now_;
  std::unique_ptr<UUIDSource> ids_ = std::make_unique<UUIDSource>();
  std::vector<bool> forced_;  // by kept row; empty when none is forced
  RecordBatch records_;
  std::vector<std::size_t> hashes_;
  // Open addressing over the kept rows: a row's index plus one, 0 when empty, at most half full.
  std::vector<std::uint32_t> slots_ = std::vector<std::uint32_t>(64, 0);
  int duplicates_ = 0;
  std::shared_ptr<const Snapshot> stored_;
  std::vector<std::pair<std::size_t, std::uint32_t>> stored_keys_;  // hash, position; by hash
  // The key texts of the row being added and of a kept or stored row it is compared with, and its
  // record.
  std::string key_;
  std::string kept_key_;
  std::string stored_key_;
  std::size_t kept_key_row_ = SIZE_MAX;
  std::string encoded_;
};

// CustomerStorage keeps every customer record in one JSON file, an array of record objects,
// served from a snapshot that is always true to the file and changed through one queue of
// crash-safe saves (see json_file_store.h).
//
// The file. Every operation sees the file as it is when the operation begins, hand edits
// included. A missing file, or one holding null, is an empty list; the first change creates it,
// with its folder. A change returns once it is durable on disk.
//
// Failures. An operation fails, and changes nothing, when the file cannot be read or does not
// hold a valid list of records: Corrupt, with the file system's message ("open
// ./data/customers.json: permission denied") or the JSON reader's. A change whose save fails
// leaves the file and the records as they were and fails as an IoError with the file system's
// message.
//
// Threads. Every operation may be called from any thread at once. All but TryCurrentRecords may
// wait for a lock or the disk, so a caller that must not wait tries TryCurrentRecords first.
//
// Ownership. Returned records are the caller's own copies; a snapshot is shared and unchanging.
// The store must outlive every operation in progress on it; destroying it waits for a save in
// progress to end.
class CustomerStorage {
 public:
  virtual ~CustomerStorage() = default;

  // The records as they stand now, listed as GetAllCustomers lists them, for replies that copy
  // their stored text. The snapshot stays valid, and unchanged, for as long as it is held.
  // By default a snapshot of what GetAllCustomers gives, made for each call.
  virtual Status CurrentRecords(std::shared_ptr<const Snapshot>* snapshot);
  // As CurrentRecords, only when that needs no lock and no call to the file system (true): the
  // snapshot a look at the file confirmed in the last 2 ms, so a hand edit made within those
  // 2 ms may not show yet. False otherwise, and by default.
  virtual bool TryCurrentRecords(std::shared_ptr<const Snapshot>*) { return false; }
  // The data file under the records, for the history (internal/history), or null for a store
  // that keeps none.
  virtual SnapshotFile* File() { return nullptr; }

  // Appends the record, giving it a new identifier when its ID is empty and the current local
  // time when its CreatedAt is the zero time. On success *assigned_id (when given) holds the
  // record's identifier.
  virtual Status CreateCustomer(models::Customer customer, std::string* assigned_id = nullptr) = 0;
  // Whether a stored record counts as the same customer by the edition's DuplicateKey.
  virtual Status CustomerExists(const models::Customer& customer, bool* exists) = 0;
  // Removes the first record with that identifier; an unknown identifier is no failure.
  virtual Status DeleteCustomer(const std::string& id) = 0;
  // Every record, in the edition's listing order: newest CreatedAt first (equal times in the
  // order exchange_order.h gives) or file order.
  virtual Status GetAllCustomers(std::vector<models::Customer>* customers) = 0;
  // The first record with that identifier, or std::nullopt.
  virtual Status GetCustomerByID(const std::string& id,
                                 std::optional<models::Customer>* customer) = 0;
  // Applies the present members to the first record with that identifier and saves; an unknown
  // identifier is no failure and writes nothing.
  virtual Status UpdateCustomer(const std::string& id,
                                const models::UpdateCustomerRequest& request) = 0;
  // The same for the first record of each identifier in ids, saved in one change; *updated
  // counts the records changed.
  virtual Status UpdateCustomers(const std::vector<std::string>& ids,
                                 const models::UpdateCustomerRequest& request,
                                 std::size_t* updated) = 0;

  // An empty import with this store's rules, clock and records as they stand now, to gather an
  // upload's rows.
  virtual CustomerImport NewImport() = 0;
  // Stores an import's rows as one batch in one change: each row is tested again against the
  // stored records by the rule CustomerImport applies (duplicate-key members that read back
  // alike; forced rows are not tested), and the others are appended in order with one save, so
  // a failure stores none. duplicates counts the repeats of both kinds; dropped lists the kept
  // rows (by kept row number, in order) found stored when the rows were saved. On a failure the
  // code tells a failure to read the file (Corrupt) from a failure to save (IoError), and the
  // counts are not to be used.
  struct ImportResult {
    int imported = 0;
    int duplicates = 0;
    std::vector<std::size_t> dropped;
  };
  virtual Status ImportCustomers(CustomerImport rows, ImportResult* result) = 0;

  // Removes, in one change, every record of records (identifier, ImportLogs::RecordDigest of the
  // record as stored) still stored under that identifier with that digest: all of them or, on a
  // failure, none. removed counts those removed, changed those stored with other content since,
  // gone those no longer stored.
  struct RemovalResult {
    int removed = 0;
    int changed = 0;
    int gone = 0;
  };
  virtual Status RemoveUnchanged(const std::vector<std::pair<std::string, std::string>>& records,
                                 RemovalResult* result) = 0;
};

// The store on file_path with the rules of edition, and now as the clock of creation times;
// touches no file until its first operation. The caller owns the store.
std::unique_ptr<CustomerStorage> NewCustomerStorage(std::string file_path, models::Edition edition,
                                                    clock_time::Clock now = clock_time::Now);

}  // namespace storage
