#include "internal/handlers/customer_handler.h"

#include <algorithm>
#include <cctype>

#include "internal/csv/csv.h"
#include "internal/handlers/replies.h"
#include "internal/multipart/multipart.h"
#include "internal/spreadsheet/workbook.h"
#include "models/fields.h"

namespace handlers {
namespace {

constexpr std::uint64_t kFormMemoryBudget = 10 << 20;

void WriteCustomerReply(web::ResponseWriter& w, int status, const models::Customer& c) {
  std::string text;
  json::Writer writer(text);
  models::WriteCustomer(writer, c);
  WriteJSON(w, status, text);
}

bool EndsWithXlsx(std::string name) {
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return name.ends_with(".xlsx");
}

// The record members that the import's columns fill, in column order.
std::vector<std::string models::Customer::*> ImportColumns(models::Edition edition) {
  using C = models::Customer;
  if (edition == models::Edition::kServer) {
    return {&C::CustomerName, &C::Version,        &C::Description, &C::Solution,       &C::Type,
            &C::Module,       &C::StatusProgress, &C::Reporter,    &C::IntendedProduct};
  }
  return {&C::CustomerName, &C::IntendedProduct, &C::Version,        &C::Description, &C::Solution,
          &C::Type,         &C::Module,          &C::StatusProgress, &C::Reporter};
}

// Reads the uploaded file's rows; on failure *message is the reply text.
bool ReadUploadRows(const multipart::File& file, std::vector<std::vector<std::string>>* rows,
                    std::string* message) {
  if (EndsWithXlsx(file.filename())) {
    std::unique_ptr<spreadsheet::Workbook> workbook;
    std::optional<std::string_view> memory = file.memory();
    Status opened = memory ? spreadsheet::Workbook::OpenFromMemory(*memory, &workbook)
                           : spreadsheet::Workbook::OpenFromFile(file.fd(), &workbook);
    if (!opened.ok()) {
      *message = "Unable to open Excel file";
      return false;
    }
    if (workbook->SheetNames().empty()) {
      *message = "No sheets found in Excel file";
      return false;
    }
    if (!workbook->ReadRows(workbook->SheetNames().front(), rows).ok()) {
      *message = "Unable to read Excel file";
      return false;
    }
    return true;
  }
  std::optional<std::string_view> content = file.Contents();
  if (!content) {
    *message = "Unable to read file";
    return false;
  }
  std::string converted;
  const std::string_view text = csv::ToUtf8(*content, &converted);
  if (!csv::Parse(text, rows).ok()) {
    *message = "Unable to parse CSV file";
    return false;
  }
  return true;
}

}  // namespace

void CustomerHandler::GetCustomers(web::ResponseWriter& w, const web::Request& r) const {
  std::shared_ptr<const storage::Snapshot> customers;
  if (!StoreSucceeded(w, storage.CurrentRecords(&customers))) return;
  WritePage(w, r, "customers", customers);
}

void CustomerHandler::GetCustomerByID(web::ResponseWriter& w, const web::Request& r) const {
  std::string id;
  if (!TakePathIdentifier(w, r, &id)) return;
  std::shared_ptr<const storage::Snapshot> customers;
  if (!StoreSucceeded(w, storage.CurrentRecords(&customers))) return;
  WriteRecordByID(w, *customers, id, "Customer not found");
}

void CustomerHandler::CreateCustomer(web::ResponseWriter& w, const web::Request& r) const {
  models::Customer customer;
  json::Value body;
  std::vector<json::Field> fields = {
      models::TextField("customerName", &customer.CustomerName),
      models::TextField("intendedProduct", &customer.IntendedProduct),
  };
  if (edition != models::Edition::kServerBasic) {
    fields.insert(fields.end(), {
                                    models::TextField("version", &customer.Version),
                                    models::TextField("description", &customer.Description),
                                    models::TextField("solution", &customer.Solution),
                                    models::TextField("type", &customer.Type),
                                    models::TextField("module", &customer.Module),
                                    models::TextField("statusProgress", &customer.StatusProgress),
                                    models::TextField("reporter", &customer.Reporter),
                                });
  }
  if (!DecodeBody(r, &body).ok() ||
      !json::DecodeObject(body, "CreateCustomerRequest", fields).ok()) {
    web::Error(w, "Invalid request body", 400);
    return;
  }
  customer.CreatedAt = clock_time::Now();
  if (!StoreSucceeded(w, storage.CreateCustomer(customer, &customer.ID))) return;
  WriteCustomerReply(w, 201, customer);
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
  AnswerChange(w, storage.UpdateCustomer(id, request));
}

void CustomerHandler::DeleteCustomer(web::ResponseWriter& w, const web::Request& r) const {
  std::string id;
  if (!TakePathIdentifier(w, r, &id)) return;
  AnswerChange(w, storage.DeleteCustomer(id));
}

void CustomerHandler::ImportCustomers(web::ResponseWriter& w, const web::Request& r) const {
  std::unique_ptr<multipart::Form> form;
  if (!multipart::ParseForm(r, kFormMemoryBudget, &form).ok()) {
    web::Error(w, "Unable to parse form", 400);
    return;
  }
  const multipart::File* file = form->FirstFile("file");
  if (file == nullptr) {
    web::Error(w, "Unable to get file", 400);
    return;
  }
  std::vector<std::vector<std::string>> rows;
  std::string message;
  if (!ReadUploadRows(*file, &rows, &message)) {
    web::Error(w, message, 400);
    return;
  }
  form.reset();

  const std::vector<std::string models::Customer::*> columns = ImportColumns(edition);
  std::vector<models::Customer> candidates;
  candidates.reserve(rows.size());
  for (std::size_t i = 1; i < rows.size(); ++i) {
    std::vector<std::string>& row = rows[i];
    if (row.size() < 2) continue;
    models::Customer& customer = candidates.emplace_back();
    const std::size_t filled = std::min(row.size(), columns.size());
    for (std::size_t column = 0; column < filled; ++column) {
      customer.*columns[column] = std::move(row[column]);
    }
    std::vector<std::string>().swap(row);
  }
  rows.clear();

  storage::CustomerStorage::ImportResult result;
  // The store is consulted for data rows only: a file without any leaves it unread.
  if (Status s = candidates.empty() ? Status::OK()
                                    : storage.ImportCustomers(std::move(candidates), &result);
      !s.ok()) {
    web::Error(
        w, result.load_failed ? "Error checking for duplicate customer" : "Error saving customer",
        500);
    return;
  }
  std::string text;
  json::Writer writer(text);
  writer.BeginObject();
  writer.Key("duplicateCount");
  writer.Int(result.duplicates);
  writer.Key("importedCount");
  writer.Int(result.imported);
  writer.Key("message");
  writer.String("Customers imported successfully");
  writer.EndObject();
  WriteJSON(w, 200, text);
}

}  // namespace handlers
