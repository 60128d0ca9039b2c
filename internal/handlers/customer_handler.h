#pragma once

// The customer API: listing, reading, creating, changing and deleting customer records, and the
// import of customers from an uploaded workbook or CSV file.

#include <memory>

#include "internal/accounts/team.h"
#include "internal/handlers/list_views.h"
#include "internal/storage/customer_storage.h"
#include "internal/storage/import_log.h"
#include "internal/web/http.h"
#include "models/customer.h"
#include "models/edition.h"

namespace multipart {
class Form;
}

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
  // The logs of imports with choices go to imports_folder.
  // team, where there is a login, names the owners a reassignment may give.
  CustomerHandler(storage::CustomerStorage& customers, models::Edition edition,
                  std::string imports_folder = "./data/imports",
                  const accounts::Team* team = nullptr)
      : customers_(customers),
        edition_(edition),
        team_(team),
        import_logs_(std::move(imports_folder)),
        views_("customers", ColumnsOf(models::kCustomerMembers)) {}

  // GET /api/customers: 200 with the page reply of the store's listing under "customers" (see
  // WritePage in replies.h), the page chosen by the query (ReadPageRequest); with a list query,
  // of the customers it selects (ListViews::WriteList).
  void GetCustomers(web::ResponseWriter& w, const web::Request& r) const;
  // GET /api/views/customers/values and /api/views/customers/export: ListViews::WriteValues and
  // ListViews::WriteExport on the customers.
  void GetCustomerValues(web::ResponseWriter& w, const web::Request& r) const;
  void ExportCustomers(web::ResponseWriter& w, const web::Request& r) const;
  // GET /api/customers/<id>: 200 with the first record whose ID is id; 404 "Customer not found"
  // when there is none.
  void GetCustomerByID(web::ResponseWriter& w, const web::Request& r) const;
  // POST /api/customers: the body's first JSON value, an object (or null) of the edition's
  // creation members, becomes a new record with a new ID and the current time as CreatedAt:
  // 201 with that record once it is saved. 400 "Invalid request body" when the value is missing
  // or malformed or a member has the wrong kind.
  void CreateCustomer(web::ResponseWriter& w, const web::Request& r) const;
  // POST /api/customers/reassign: hands customers to another owner (see ownership.h).
  void ReassignCustomers(web::ResponseWriter& w, const web::Request& r) const;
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
  // charset::PlainImportText). The rows after the first, the header, become customers by the
  // edition's import columns; a row of fewer than two cells is skipped. A row that is the same
  // customer as a stored record or an earlier row is counted as a duplicate and not stored; the
  // others are saved together, all or none. 200 with
  // {"duplicateCount":..,"importedCount":..,"message":"Customers imported successfully"}.
  // Refusals, 400: "Unable to parse form", "Unable to get file", "Unable to open Excel file",
  // "No sheets found in Excel file", "Unable to read Excel file", "Unable to read file",
  // "Unable to parse CSV file". 500 "Error checking for duplicate customer" when the stored
  // records cannot be read, "Error saving customer" when the save fails.
  // With a form field "options" (see ImportOptions in import_plan.h) it is the import with
  // choices instead: the rows are read, mapped and tested by the options as PreviewImport
  // shows, the rows it keeps are saved together as above (a row found stored by then is counted
  // as a duplicate), and a log of the import is kept (see ImportReport, UndoImport). 200 with the
  // three members above and then "importId" (the log's identifier) and "skipped" ({"duplicate",
  // "tooShort", "empty", "unreadable"}: rows skipped by cause). Refusals as above, and 400
  // "Invalid import options: ..." for options that do not read, "Unable to read the file as
  // CHARSET: ..." for text that is not in the charset chosen or detected, "Unable to read the
  // file: its charset is not one this import reads" when none fits. 500 "Error saving customer"
  // also when the log cannot be written (nothing is stored then).
  void ImportCustomers(web::ResponseWriter& w, const web::Request& r) const;

  // POST /api/customers/import/preview: the same form as the import with choices (the field
  // "options" optional); stores nothing. 200 with a JSON object:
  //   "charset": {"name", "certainty" ("certain", "likely" or "unsure"), "byteOrderMark",
  //              "candidates": [names]} as detected, "chosen": the charset the rows were read in;
  //              null for a workbook.
  //   "separator": the separator used (",", ";", "\t", ":"); null for a workbook.
  //   "headerRow": the header's row number, 0 without one.
  //   "columns": [{"index", "header", "field", "match"}] (see ColumnPlan).
  //   "duplicateRule": the rule applied.
  //   "sample": [{"row", "fields": {the nine field keys: texts}}]: the first 20 rows after the
  //              header as records would hold them, whatever became of them.
  //   "rows": [{"row", "fate", ...}] for every row after the header: "fate" is "stored",
  //              "duplicate" (with "duplicateOfRow", a row number, or "duplicateOfId", a stored
  //              record's identifier), "tooShort", "empty" or "unreadable" (with "line",
  //              "column" and "cause").
  //   "counts": {"rows", "stored", "duplicate", "tooShort", "empty", "unreadable"}.
  // Refusals as for the import with choices. The import with choices given the same options
  // field ("{}" when the preview had none) does what the preview shows, but for records stored
  // by others in between.
  void PreviewImport(web::ResponseWriter& w, const web::Request& r) const;

  // GET /api/imports/<id>/report.csv: the rows the import with choices id skipped, as CSV
  // (UTF-8 with a byte-order mark, CRLF): a header line "row,fate,detail" and the nine field
  // keys, then one line per skipped row: its row number, fate, the detail in words and what its
  // columns held. With the query lang=zh-CN the headings are "行", "结果", "原因" and the
  // fields' Chinese labels, and the fates and details are in Chinese (a reader's cause stays in
  // its words). A cell starting with = + - @, a tab or a carriage return is written after a
  // single quote, so that no spreadsheet takes it for a formula. 404 "Import not found".
  void ImportReport(web::ResponseWriter& w, const web::Request& r) const;
  // POST /api/imports/<id>/undo: removes, in one change, the records the import id stored that
  // are still stored unchanged: 200 with {"removed", "kept" (changed since, left in place),
  // "gone" (no longer stored)}. 404 "Import not found".
  void UndoImport(web::ResponseWriter& w, const web::Request& r) const;

 private:
  // The import with choices of form's upload, or its preview when store is false; the form is
  // let go once its rows are read.
  void ImportWithChoices(web::ResponseWriter& w, std::unique_ptr<multipart::Form> form,
                         bool store) const;

  storage::CustomerStorage& customers_;
  const models::Edition edition_;
  const accounts::Team* const team_;
  const storage::ImportLogs import_logs_;
  const ListViews views_;
};

}  // namespace handlers
