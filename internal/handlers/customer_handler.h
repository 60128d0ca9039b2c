#pragma once

#include "internal/storage/customer_storage.h"
#include "internal/web/http.h"
#include "models/edition.h"

namespace handlers {

// CustomerHandler answers the customer API and the customer import. It keeps nothing of its own:
// every operation goes through the store.
class CustomerHandler {
 public:
  CustomerHandler(storage::CustomerStorage& customers, models::Edition edition)
      : customers_(customers), edition_(edition) {}

  void GetCustomers(web::ResponseWriter& w, const web::Request& r) const;
  void GetCustomerByID(web::ResponseWriter& w, const web::Request& r) const;
  void CreateCustomer(web::ResponseWriter& w, const web::Request& r) const;
  void UpdateCustomer(web::ResponseWriter& w, const web::Request& r) const;
  void DeleteCustomer(web::ResponseWriter& w, const web::Request& r) const;
  void ImportCustomers(web::ResponseWriter& w, const web::Request& r) const;

 private:
  storage::CustomerStorage& customers_;
  models::Edition edition_;
};

}  // namespace handlers
