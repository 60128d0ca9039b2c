#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/clock/time.h"
#include "internal/storage/snapshot.h"
#include "models/customer.h"
#include "models/edition.h"

namespace storage {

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
  // As CurrentRecords, only when that needs no lock and no read of the file (true); false
  // otherwise, and by default.
  virtual bool TryCurrentRecords(std::shared_ptr<const Snapshot>*) { return false; }

  // Appends the record, giving it a new identifier when its ID is empty and the current local
  // time when its CreatedAt is the zero time. On success *assigned_id (when given) holds the
  // record's identifier.
  virtual Status CreateCustomer(models::Customer customer, std::string* assigned_id = nullptr) = 0;
  // Whether a stored record counts as the same customer by the edition's duplicate key.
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

  // Imports rows as one batch in one change: each candidate is tested in order against the
  // stored records and the candidates accepted before it, by the same rule as CustomerExists;
  // accepted ones get an identifier and, when theirs is zero, the current time as each is
  // processed; all are appended with one save, so a failure stores none. On a failure the code
  // tells a failure to read the file (Corrupt) from a failure to save (IoError), and the counts
  // are not to be used.
  struct ImportResult {
    int imported = 0;
    int duplicates = 0;
  };
  virtual Status ImportCustomers(std::vector<models::Customer> candidates,
                                 ImportResult* result) = 0;
};

// The store on file_path with the rules of edition, and now as the clock of creation times;
// touches no file until its first operation. The caller owns the store.
std::unique_ptr<CustomerStorage> NewCustomerStorage(std::string file_path, models::Edition edition,
                                                    clock_time::Clock now = clock_time::Now);

}  // namespace storage
