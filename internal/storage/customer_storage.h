#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/clock/time.h"
#include "models/customer.h"
#include "models/edition.h"

namespace storage {

// CustomerStorage keeps every customer record in one JSON file. Nothing is cached: each
// operation reads the whole file afresh and each change writes the whole list back, under one
// reader/writer lock per store. Returned records are the caller's own copies. Failures carry the
// file system's or the JSON reader's message unchanged.
class CustomerStorage {
 public:
  virtual ~CustomerStorage() = default;

  // Appends the record, giving it a new identifier when its ID is empty and the current local
  // time when its CreatedAt is the zero time. On success *assigned_id (when given) holds the
  // record's identifier.
  virtual Status CreateCustomer(models::Customer customer, std::string* assigned_id = nullptr) = 0;
  // Whether a stored record counts as the same customer (edition rule: equal Description, or in
  // server-basic equal in all nine texts).
  virtual Status CustomerExists(const models::Customer& customer, bool* exists) = 0;
  // Removes the first record with that identifier; an unknown identifier is no failure.
  virtual Status DeleteCustomer(const std::string& id) = 0;
  // Every record; newest CreatedAt first (server, server-login) or in file order (server-basic).
  virtual Status GetAllCustomers(std::vector<models::Customer>* customers) = 0;
  // The first record with that identifier, or std::nullopt.
  virtual Status GetCustomerByID(const std::string& id,
                                 std::optional<models::Customer>* customer) = 0;
  // Applies the present members to the first record with that identifier and saves; an unknown
  // identifier is no failure and writes nothing.
  virtual Status UpdateCustomer(const std::string& id,
                                const models::UpdateCustomerRequest& request) = 0;

  // Imports rows as one batch under one exclusive lock: each candidate is tested in order against
  // the stored records and the candidates accepted before it, by the same rule as
  // CustomerExists; accepted ones get an identifier and, when theirs is zero, the current time as
  // each is processed; all are appended with one save, so a failure stores none. load_failed
  // tells a failure to read the file from a failure to save.
  struct ImportResult {
    int imported = 0;
    int duplicates = 0;
    bool load_failed = false;
  };
  virtual Status ImportCustomers(std::vector<models::Customer> candidates,
                                 ImportResult* result) = 0;
};

// The store on file_path with the rules of edition; touches no file.
std::unique_ptr<CustomerStorage> NewCustomerStorage(std::string file_path, models::Edition edition,
                                                    clock_time::Clock now = clock_time::Now);

// A new record identifier: 32 lowercase hex digits of 16 secure random bytes laid out as a
// version-4 UUID.
std::string GenerateUUID();

}  // namespace storage
