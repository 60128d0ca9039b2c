/*
 * Answers the customer requests by turning each into one call on the store and writing the outcome
 * as the reply. The helpers that take the path's ID, the records or a reassignment return false
 * when the operation must stop, and the method then returns without writing anything more. Reads
 * work on a shared snapshot, which stays alive until the reply is written.
 */
#include "internal/handlers/customer_handler.h"

#include "internal/handlers/ownership.h"
#include "internal/handlers/replies.h"

namespace handlers {
namespace {

void WriteCustomerReply(web::ResponseWriter& w, int status, const models::Customer& c) {
  std::string text;
  json::Writer writer(text);
  models::WriteCustomer(writer, c);
  WriteJSON(w, status, text);
}

}  // namespace

void CustomerHandler::GetCustomers(web::ResponseWriter& w, const web::Request& r) const {
  std::shared_ptr<const storage::Snapshot> customers;
  if (!TakeRecords(w, customers_, &customers)) return;
  views_.WriteList(w, r, customers);
}

void CustomerHandler::GetCustomerValues(web::ResponseWriter& w, const web::Request& r) const {
  std::shared_ptr<const storage::Snapshot> customers;
  if (!TakeRecords(w, customers_, &customers)) return;
  views_.WriteValues(w, r, customers);
}

void CustomerHandler::ExportCustomers(web::ResponseWriter& w, const web::Request& r) const {
  std::shared_ptr<const storage::Snapshot> customers;
  if (!TakeRecords(w, customers_, &customers)) return;
  views_.WriteExport(w, r, customers);
}

void CustomerHandler::GetCustomerByID(web::ResponseWriter& w, const web::Request& r) const {
  std::string id;
  if (!TakePathIdentifier(w, r, &id)) return;
  std::shared_ptr<const storage::Snapshot> customers;
  if (!TakeRecords(w, customers_, &customers)) return;
  WriteRecordByID(w, r, *customers, id, "Customer not found");
}

void CustomerHandler::CreateCustomer(web::ResponseWriter& w, const web::Request& r) const {
  models::Customer customer;
  json::Value body;
  // The || stops at the first failure, so the request decoder sees only a body that was read as
  // JSON.
  if (!DecodeBody(r, &body).ok() ||
      !models::DecodeCreateCustomerRequest(body, edition_, &customer).ok()) {
    web::Error(w, "Invalid request body", 400);
    return;
  }
  // Runs after decoding, so an owner it sets is not overwritten by the body's. The same holds for
  // CreatedAt below.
  OwnByCaller(r, &customer.Owner);
  customer.CreatedAt = clock_time::Now();
  // The store puts the new ID into customer, which is why the reply is written from it afterwards
  // and only once the save has succeeded.
  if (!StoreSucceeded(w, customers_.CreateCustomer(customer, &customer.ID))) return;
  WriteCustomerReply(w, 201, customer);
}

void CustomerHandler::ReassignCustomers(web::ResponseWriter& w, const web::Request& r) const {
  Reassignment reassignment;
  if (!ReadReassignment(w, r, team_, &reassignment)) return;
  // Only Owner is given a value, and the same change goes to the store with all the IDs in one
  // call.
  models::UpdateCustomerRequest change;
  change.Owner = reassignment.owner;
  std::size_t updated = 0;
  const Status saved = customers_.UpdateCustomers(reassignment.ids, change, &updated);
  AnswerReassignment(w, saved, updated);
}

void CustomerHandler::UpdateCustomer(web::ResponseWriter& w, const web::Request& r) const {
  std::string id;
  if (!TakePathIdentifier(w, r, &id)) return;
  json::Value body;
  models::UpdateCustomerRequest request;
  if (!DecodeBody(r, &body).ok() || !models::DecodeUpdateCustomerRequest(body, &request).ok()) {
    web::Error(w, "Invalid request body", 400);
    return;
  }
  // An unknown ID is no error here: the reply is 200, as for a change that was saved.
  AnswerChange(w, customers_.UpdateCustomer(id, request));
}

void CustomerHandler::DeleteCustomer(web::ResponseWriter& w, const web::Request& r) const {
  std::string id;
  if (!TakePathIdentifier(w, r, &id)) return;
  AnswerChange(w, customers_.DeleteCustomer(id));
}

}  // namespace handlers
