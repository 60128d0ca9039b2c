#include "internal/handlers/customer_handler.h"

#include <algorithm>

#include "internal/ascii/ascii.h"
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

// Turns the upload's rows into the import's candidates as they are read, so the rows are never
// all held. A row that repeats an earlier row of the same upload by the edition's rule is a
// duplicate whatever the store holds; it is counted here and costs no record.
class Candidates {
 public:
  explicit Candidates(models::Edition edition)
      : edition_(edition), columns_(edition.import_columns) {}

  std::size_t columns() const { return columns_.size(); }

  // Makes room for the rows the upload says it holds, up to a sheet's million, so that the list
  // is not moved as it grows (room never filled costs address space, not memory).
  void Expect(std::size_t rows) { records_.reserve(std::min<std::size_t>(rows, 1 << 20)); }

  // Row 0 is the header; a row of fewer than two texts is too short. texts holds the first of
  // the row's width texts.
  void Add(std::size_t index, std::vector<std::string>& texts, std::size_t width) {
    if (index == 0 || width < 2) return;
    models::Customer customer;
    const std::size_t filled = std::min(texts.size(), columns_.size());
    for (std::size_t column = 0; column < filled; ++column) {
      customer.*columns_[column] = std::move(texts[column]);
    }
    const std::size_t hash = models::SameCustomerHash(customer, edition_);
    std::uint32_t* slot = FindSlot(customer, hash);
    if (*slot != 0) {
      ++duplicates_;
      return;
    }
    records_.push_back(std::move(customer));
    hashes_.push_back(hash);
    *slot = static_cast<std::uint32_t>(records_.size());
    if (2 * records_.size() >= slots_.size()) Rehash();
  }

  int duplicates() const { return duplicates_; }
  std::vector<models::Customer> Take() {
    std::vector<std::uint32_t>().swap(slots_);
    std::vector<std::size_t>().swap(hashes_);
    return std::move(records_);
  }

 private:
  // The slot holding a record that counts as the same as customer, else the empty slot where it
  // belongs. Slots hold a record's index plus one, 0 when empty, probed linearly.
  std::uint32_t* FindSlot(const models::Customer& customer, std::size_t hash) {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      std::uint32_t& slot = slots_[i];
      if (slot == 0) return &slot;
      if (hashes_[slot - 1] == hash &&
          models::SameCustomer(records_[slot - 1], customer, edition_)) {
        return &slot;
      }
    }
  }

  void Rehash() {
    std::vector<std::uint32_t> slots(2 * slots_.size(), 0);
    const std::size_t mask = slots.size() - 1;
    for (std::uint32_t index = 1; index <= records_.size(); ++index) {
      std::size_t i = hashes_[index - 1] & mask;
      while (slots[i] != 0) i = (i + 1) & mask;
      slots[i] = index;
    }
    slots_ = std::move(slots);
  }

  const models::Edition edition_;
  const std::span<const models::CustomerText> columns_;
  std::vector<models::Customer> records_;
  std::vector<std::size_t> hashes_;  // of each record, by SameCustomerHash
  std::vector<std::uint32_t> slots_ = std::vector<std::uint32_t>(64, 0);  // at most half full
  int duplicates_ = 0;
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
  const std::string_view text = csv::ToUtf8(*content, &converted);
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
  Candidates candidates(edition_);
  std::string message;
  if (!ReadUploadRows(*file, &candidates, &message)) {
    web::Error(w, message, 400);
    return;
  }
  form.reset();

  std::vector<models::Customer> records = candidates.Take();
  storage::CustomerStorage::ImportResult result;
  // The store is consulted for data rows only: a file without any leaves it unread.
  if (Status s =
          records.empty() ? Status::OK() : customers_.ImportCustomers(std::move(records), &result);
      !s.ok()) {
    // The duplicate test reads the stored records; everything after it is the save.
    web::Error(w,
               s.code() == StatusCode::kCorrupt ? "Error checking for duplicate customer"
                                                : "Error saving customer",
               500);
    return;
  }
  result.duplicates += candidates.duplicates();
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
