#pragma once

// The customer API: listing, reading, creating, changing and deleting customer records, and the
// import of customers from an uploaded workbook or CSV file.

#include "internal/storage/customer_storage.h"
#include "internal/web/http.h"
#include "models/edition.h"

namespace handlers {

// CustomerHandler answers the customer API and the customer import. Each operation answers one
// request whose path and method the router has already placed (cmd/server/routes.h) and writes
// the whole reply into w. It keeps nothing of its own: every operation goes through the store.
//
// Replies. A JSON reply carries "Content-Type: application/json" and ends with a line break; a
// refusal is a plain-text error reply (web::Error). Whatever the operation, a failure of the
// store is answered 500 with the store's own message, and a refused request changes nothing.
// The operations on one record take its ID from the path (TakePathIdentifier in replies.h).
//
// Threads. The operations keep no state between requests and may run at once on any threads.
// On a server's network thread (web::MayWait() false) an operation that would have to wait for
// the store calls w.RunWhereWaitingIsAllowed() and returns without a reply; the server then runs
// it again on a thread that may wait.
//
// Lifetime. The handler refers to the store and does not own it: the store must outlive the
// handler and every request in flight through it.
class CustomerHandler {
 public:
  // edition gives the members a new customer takes, the rule by which two customers are the
  // same, and the import's column order.
  CustomerHandler(storage::CustomerStorage& customers, models::Edition edition)
      : customers_(customers), edition_(edition) {}

  // GET /api/customers: 200 with the page reply of the store's listing under "customers" (see
  // WritePage in replies.h), the page chosen by the query (ReadPageRequest).
  void GetCustomers(web::ResponseWriter& w, const web::Request& r) const;
  // GET /api/customers/<id>: 200 with the first record whose ID is id; 404 "Customer not found"
  // when there is none.
  void GetCustomerByID(web::ResponseWriter& w, const web::Request& r) const;
  // POST /api/customers: the body's first JSON value, an object (or null) of the edition's
  // creation members, becomes a new record with a new ID and the current time as CreatedAt:
  // 201 with that record once it is saved. 400 "Invalid request body" when the value is missing
  // or malformed or a member has the wrong kind.
  void CreateCustomer(web::ResponseWriter& w, const web::Request& r) const;
  // PUT /api/customers/<id>: the members present in the body's first JSON value are set on the
  // first record whose ID is id: 200 with an empty body once saved, and also when no record has
  // that ID. 400 "Invalid request body" as for CreateCustomer.
  void UpdateCustomer(web::ResponseWriter& w, const web::Request& r) const;
  // DELETE /api/customers/<id>: removes the first record whose ID is id: 200 with an empty
  // body, an unknown ID included.
  void DeleteCustomer(web::ResponseWriter& w, const web::Request& r) const;
  // POST /api/customers/import: a multipart form whose first "file" part is a workbook (the file
  // name ends in ".xlsx", in any letter case: its first sheet is read) or else CSV text (taken
  // as UTF-8, or converted from the charset detected, else from GB18030; see
  // charset::PlainImportText). The rows after the first, the
  // header, become customers by the edition's import columns; a row of fewer than two cells is
  // skipped. A row that is the same customer as a stored record or an earlier row is counted as
  // a duplicate and not stored; the others are saved together, all or none. 200 with
  // {"duplicateCount":..,"importedCount":..,"message":"Customers imported successfully"}.
  // Refusals, 400: "Unable to parse form", "Unable to get file", "Unable to open Excel file",
  // "No sheets found in Excel file", "Unable to read Excel file", "Unable to read file",
  // "Unable to parse CSV file". 500 "Error checking for duplicate customer" when the stored
  // records cannot be read, "Error saving customer" when the save fails.
  void ImportCustomers(web::ResponseWriter& w, const web::Request& r) const;

 private:
  storage::CustomerStorage& customers_;
  const models::Edition edition_;
};

}  // namespace handlers
