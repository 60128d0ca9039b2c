#include "internal/storage/customer_storage.h"

#include <openssl/rand.h>

#include <cstdlib>
#include <unordered_set>

#include "internal/storage/json_file_store.h"

namespace storage {
namespace {

struct CustomerTraits {
  using Record = models::Customer;
  static constexpr std::string_view kListTypeName = "[]models.Customer";
  static Status Decode(const json::Value& v, Record* r) { return models::DecodeCustomer(v, r); }
  static void Write(json::Writer& w, const Record& r) { models::WriteCustomer(w, r); }
};

// The text by which the edition's duplicate rule compares two customers: the description, or
// in server-basic all nine texts (each length-prefixed so that no two tuples share a key).
std::string DuplicateKey(const models::Customer& c, models::Edition edition) {
  if (edition != models::Edition::kServerBasic) return c.Description;
  std::string key;
  for (const std::string* text :
       {&c.CustomerName, &c.IntendedProduct, &c.Version, &c.Description, &c.Solution, &c.Type,
        &c.Module, &c.StatusProgress, &c.Reporter}) {
    key += std::to_string(text->size());
    key.push_back(':');
    key += *text;
  }
  return key;
}

class customerStorage final : public CustomerStorage {
 public:
  customerStorage(std::string file_path, models::Edition edition, clock_time::Clock now)
      : store(std::move(file_path)), edition(edition), now(std::move(now)) {}

  Status CreateCustomer(models::Customer customer, std::string* assigned_id) override {
    if (customer.ID.empty()) customer.ID = GenerateUUID();
    if (customer.CreatedAt.IsZero()) customer.CreatedAt = now();
    Status s = store.Modify([&](std::vector<models::Customer>& records) {
      records.push_back(customer);
      return true;
    });
    if (s.ok() && assigned_id != nullptr) *assigned_id = customer.ID;
    return s;
  }

  Status CustomerExists(const models::Customer& customer, bool* exists) override {
    *exists = false;
    std::vector<models::Customer> records;
    if (Status s = store.Read(&records); !s.ok()) return s;
    const std::string key = DuplicateKey(customer, edition);
    for (const models::Customer& stored : records) {
      if (DuplicateKey(stored, edition) == key) {
        *exists = true;
        break;
      }
    }
    return Status::OK();
  }

  Status DeleteCustomer(const std::string& id) override {
    return store.Modify([&](std::vector<models::Customer>& records) {
      models::Customer* found = Store::FindByID(records, id);
      if (found == nullptr) return false;
      records.erase(records.begin() + (found - records.data()));
      return true;
    });
  }

  Status GetAllCustomers(std::vector<models::Customer>* customers) override {
    if (Status s = store.Read(customers); !s.ok()) return s;
    if (edition != models::Edition::kServerBasic) {
      OrderLatestFirst(*customers, [](const models::Customer& c) { return c.CreatedAt; });
    }
    return Status::OK();
  }

  Status GetCustomerByID(const std::string& id,
                         std::optional<models::Customer>* customer) override {
    customer->reset();
    std::vector<models::Customer> records;
    if (Status s = store.Read(&records); !s.ok()) return s;
    if (models::Customer* found = Store::FindByID(records, id)) *customer = std::move(*found);
    return Status::OK();
  }

  Status UpdateCustomer(const std::string& id, const models::UpdateCustomerRequest& r) override {
    return store.Modify([&](std::vector<models::Customer>& records) {
      models::Customer* c = Store::FindByID(records, id);
      if (c == nullptr) return false;
      ApplyPresentTexts({{&r.CustomerName, &c->CustomerName},
                         {&r.IntendedProduct, &c->IntendedProduct},
                         {&r.Version, &c->Version},
                         {&r.Description, &c->Description},
                         {&r.Solution, &c->Solution},
                         {&r.Type, &c->Type},
                         {&r.Module, &c->Module},
                         {&r.StatusProgress, &c->StatusProgress},
                         {&r.Reporter, &c->Reporter}});
      return true;
    });
  }

  Status ImportCustomers(std::vector<models::Customer> candidates, ImportResult* result) override {
    *result = ImportResult();
    return store.Modify(
        [&](std::vector<models::Customer>& records) {
          if (edition == models::Edition::kServerBasic) {
            KeepNew(records, candidates, result,
                    [this](const models::Customer& c) { return DuplicateKey(c, edition); });
          } else {
            KeepNew(records, candidates, result,
                    [](const models::Customer& c) { return std::string_view(c.Description); });
          }
          result->imported = static_cast<int>(candidates.size());
          // Into an empty store the accepted candidates become the list as they are, so a large
          // import is never held twice.
          if (records.empty()) {
            records = std::move(candidates);
          } else {
            records.insert(records.end(), std::make_move_iterator(candidates.begin()),
                           std::make_move_iterator(candidates.end()));
          }
          return result->imported > 0;
        },
        &result->load_failed);
  }

 private:
  using Store = JsonFileStore<CustomerTraits>;

  // Keeps, in order and at the front of candidates, each one whose key no stored record and no
  // earlier kept candidate has, giving it an identifier and creation time; drops the others and
  // counts them as duplicates. A kept candidate never moves again once placed, so the keys can
  // view into it.
  template <typename KeyOf>
  void KeepNew(const std::vector<models::Customer>& records,
               std::vector<models::Customer>& candidates, ImportResult* result, KeyOf key_of) {
    std::unordered_set<decltype(key_of(candidates.front()))> seen;
    seen.reserve(records.size() + candidates.size());
    for (const models::Customer& stored : records) seen.insert(key_of(stored));
    std::size_t kept = 0;
    for (models::Customer& candidate : candidates) {
      if (seen.contains(key_of(candidate))) continue;
      models::Customer& placed = candidates[kept++];
      if (&placed != &candidate) placed = std::move(candidate);
      if (placed.ID.empty()) placed.ID = GenerateUUID();
      if (placed.CreatedAt.IsZero()) placed.CreatedAt = now();
      seen.insert(key_of(placed));
    }
    result->duplicates = static_cast<int>(candidates.size() - kept);
    candidates.resize(kept);
  }

  Store store;
  const models::Edition edition;
  const clock_time::Clock now;
};

}  // namespace

std::unique_ptr<CustomerStorage> NewCustomerStorage(std::string file_path, models::Edition edition,
                                                    clock_time::Clock now) {
  return std::make_unique<customerStorage>(std::move(file_path), edition, std::move(now));
}

std::string GenerateUUID() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) std::abort();
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id(32, '0');
  for (int i = 0; i < 16; ++i) {
    id[2 * i] = kHex[bytes[i] >> 4];
    id[2 * i + 1] = kHex[bytes[i] & 15];
  }
  return id;
}

}  // namespace storage
