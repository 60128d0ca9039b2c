#include "internal/storage/customer_storage.h"

#include <unordered_map>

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

class customerStorage final : public CustomerStorage {
 public:
  using Store = JsonFileStore<CustomerTraits>;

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

  Status CreateCustomer(models::Customer customer, std::string* assigned_id) override {
    return store_.Create(std::move(customer), now_, assigned_id);
  }

  Status CustomerExists(const models::Customer& customer, bool* exists) override {
    *exists = false;
    std::vector<models::Customer> records;
    if (Status s = store_.ReadAll(&records, false); !s.ok()) return s;
    for (const models::Customer& stored : records) {
      if (models::SameCustomer(stored, customer, edition_)) {
        *exists = true;
        break;
      }
    }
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

  Status ImportCustomers(std::vector<models::Customer> candidates, ImportResult* result) override {
    *result = ImportResult();
    Status decoded;
    Status s = store_.Modify(
        [&](Store::Records& records) {
          // Each record's duplicate key is kept as a hash beside its position; equal hashes are
          // settled by comparing the records themselves, so the test costs little memory per
          // record.
          std::unordered_multimap<std::size_t, std::size_t> seen;
          seen.reserve(records.size() + candidates.size());
          models::Customer stored;
          for (std::size_t i = 0; i < records.size(); ++i) {
            if (decoded = records.Get(i, &stored); !decoded.ok()) return false;
            seen.emplace(models::SameCustomerHash(stored, edition_), i);
          }
          for (models::Customer& candidate : candidates) {
            const std::size_t key_hash = models::SameCustomerHash(candidate, edition_);
            bool duplicate = false;
            for (auto [it, end] = seen.equal_range(key_hash); it != end && !duplicate; ++it) {
              if (decoded = records.Get(it->second, &stored); !decoded.ok()) return false;
              duplicate = models::SameCustomer(stored, candidate, edition_);
            }
            if (duplicate) {
              ++result->duplicates;
              continue;
            }
            seen.emplace(key_hash, records.size());
            Store::Complete(candidate, now_);
            records.Append(candidate);
            candidate = models::Customer();  // its text is kept encoded now
            ++result->imported;
          }
          // The next snapshot is made from the encoded records; the candidates are spent.
          std::vector<models::Customer>().swap(candidates);
          return result->imported > 0;
        });
    return s.ok() ? decoded : s;
  }

 private:
  Store store_;
  const models::Edition edition_;
  const clock_time::Clock now_;
};

}  // namespace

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
