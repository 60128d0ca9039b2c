#include "internal/handlers/customer_handler.h"

#include <algorithm>

#include "internal/ascii/ascii.h"
#include "internal/charset/charset.h"
#include "internal/csv/csv.h"
#include "internal/handlers/replies.h"
#include "internal/multipart/multipart.h"
#include "internal/spreadsheet/workbook.h"

namespace handlers {
namespace {

constexpr std::uint64_t kFormMemoryBudget = 10 << 20;

void WriteCustomerReply(web::ResponseWriter& w, int status, const models::Customer& c) {
  std::string text;
  json::Writer writer(text);
  models::WriteCustomer(writer, c);
  WriteJSON(w, status, text);
}

bool EndsWithXlsx(std::string_view name) { return ascii::Lowercase(name).ends_with(".xlsx"); }

// A workbook's reader may hold twice the upload in text (its shared strings and the row being
// read) and a little more, so that a file that inflates far beyond its size is refused before
// it costs much more than the upload itself.
constexpr std::uint64_t kWorkbookTextAllowance = 8 << 20;

// Turns the upload's rows into the import's rows as they are read, so the rows are never all
// held: row 0 is the header, a row of fewer than two texts is too short, and the others fill the
// edition's import columns in order.
class Candidates {
 public:
  Candidates(storage::CustomerImport& rows, models::Edition edition)
      : rows_(rows), columns_(edition.import_columns) {}

  std::size_t columns() const { return columns_.size(); }
  void Expect(std::size_t rows) { rows_.Expect(rows); }

  // texts holds the first of the row's width texts.
  void Add(std::size_t index, std::vector<std::string>& texts, std::size_t width) {
    if (index == 0 || width < 2) return;
    models::Customer customer;
    const std::size_t filled = std::min(texts.size(), columns_.size());
    for (std::size_t column = 0; column < filled; ++column) {
      customer.*columns_[column] = std::move(texts[column]);
    }
    rows_.Add(std::move(customer));
  }

 private:
  storage::CustomerImport& rows_;
  const std::span<const models::CustomerText> columns_;
};

// Reads the uploaded file's rows into candidates; on failure *message is the reply text.
bool ReadUploadRows(const multipart::File& file, Candidates* candidates, std::string* message) {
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
    const spreadsheet::ReadLimits limits{
        .max_columns = candidates->columns(),
        .max_bytes = 2 * file.size() + kWorkbookTextAllowance,
    };
    Status read = workbook->ReadRows(
        workbook->SheetNames().front(), limits,
        [candidates](std::size_t index, spreadsheet::Row& texts, std::size_t width) {
          candidates->Add(index, texts, width);
          return Status::OK();
        },
        [candidates](std::size_t rows) { candidates->Expect(rows); });
    if (!read.ok()) {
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
  const std::string_view text = charset::PlainImportText(*content, &converted);
  candidates->Expect(std::count(text.begin(), text.end(), '\n') + 1);
  Status parsed = csv::Parse(text, [candidates](std::size_t index, csv::Record& record) {
    candidates->Add(index, record, record.size());
    return Status::OK();
  });
  if (!parsed.ok()) {
    *message = "Unable to parse CSV file";
    return false;
  }
  return true;
}

}  // namespace

void CustomerHandler::GetCustomers(web::ResponseWriter& w, const web::Request& r) const {
  std::shared_ptr<const storage::Snapshot> customers;
  if (!TakeRecords(w, customers_, &customers)) return;
  WritePage(w, r, "customers", customers);
}

void CustomerHandler::GetCustomerByID(web::ResponseWriter& w, const web::Request& r) const {
  std::string id;
  if (!TakePathIdentifier(w, r, &id)) return;
  std::shared_ptr<const storage::Snapshot> customers;
  if (!TakeRecords(w, customers_, &customers)) return;
  WriteRecordByID(w, *customers, id, "Customer not found");
}

void CustomerHandler::CreateCustomer(web::ResponseWriter& w, const web::Request& r) const {
  models::Customer customer;
  json::Value body;
  if (!DecodeBody(r, &body).ok() ||
      !models::DecodeCreateCustomerRequest(body, edition_, &customer).ok()) {
    web::Error(w, "Invalid request body", 400);
    return;
  }
  customer.CreatedAt = clock_time::Now();
  if (!StoreSucceeded(w, customers_.CreateCustomer(customer, &customer.ID))) return;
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
  AnswerChange(w, customers_.UpdateCustomer(id, request));
}

void CustomerHandler::DeleteCustomer(web::ResponseWriter& w, const web::Request& r) const {
  std::string id;
  if (!TakePathIdentifier(w, r, &id)) return;
  AnswerChange(w, customers_.DeleteCustomer(id));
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
  storage::CustomerImport rows = customers_.NewImport();
  Candidates candidates(rows, edition_);
  std::string message;
  if (!ReadUploadRows(*file, &candidates, &message)) {
    web::Error(w, message, 400);
    return;
  }
  form.reset();

  storage::CustomerStorage::ImportResult result{.duplicates = rows.duplicates()};
  // The store is changed for kept rows only: a file without any leaves it as it is, even one
  // that cannot be read.
  if (Status s =
          rows.size() == 0 ? Status::OK() : customers_.ImportCustomers(std::move(rows), &result);
      !s.ok()) {
    // The duplicate test reads the stored records; everything after it is the save.
    web::Error(w,
               s.code() == StatusCode::kCorrupt ? "Error checking for duplicate customer"
                                                : "Error saving customer",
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
