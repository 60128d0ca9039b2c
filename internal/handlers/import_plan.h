#pragma once

// The import with choices: what a user may choose for an import (ImportOptions), and the plan
// that turns an upload's rows into customers by those choices, telling for every row what became
// of it (ImportPlan). Used by one request's thread; the tables it reads are constants.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/json/json.h"
#include "internal/status/status.h"
#include "internal/storage/customer_storage.h"
#include "models/edition.h"

namespace handlers {

// The choices, from the form field "options": a JSON object whose members are all optional.
//   charset        text: a charset name (see charset::Names; "gbk", "latin-1"... also read);
//                  detected when missing or "". CSV only.
//   separator      text of one character: ",", ";", "\t" or ":"; detected when missing or "".
//                  CSV only.
//   headerRow      integer: the row number of the header row (rows before it are not data);
//                  0 for a file without a header row; detected when missing.
//   mapping        array of texts, one per column from the first (at most 256): a field key
//                  ("customerName",
//                  "intendedProduct", "version", "description", "solution", "type", "module",
//                  "statusProgress", "reporter") or "" to leave the column out; columns past its
//                  end are left out. A key may stand once. Matched by header when missing.
//   duplicateRule  "edition" (the program's own rule, as the plain import: the description in
//                  server and server-login, all nine texts in server-basic), "name", or
//                  "name+<fieldKey>" (the name and that field), or "none"; "edition" when missing.
//   force          array of row numbers (at most 1,048,576) stored even when they repeat a
//                  stored record or an earlier row.
// Row numbers count from 1: for CSV the line a record starts on (of the file as decoded), for a
// workbook the sheet's row number.
struct ImportOptions {
  std::string charset;
  char separator = 0;  // 0: detect
  std::optional<std::size_t> header_row;
  std::optional<std::vector<std::string>> mapping;
  std::string duplicate_rule = "edition";
  std::set<std::size_t> force;
};

// Reads the options' JSON text; a fault is Invalid, in plain words naming the member ("mapping:
// \"nickname\" is not a customer field").
Status DecodeImportOptions(std::string_view text, ImportOptions* options);

// The duplicate key of a rule (see ImportOptions); false when the rule is not one.
bool DuplicateKeyOf(std::string_view rule, const models::Edition& edition,
                    storage::DuplicateKey* key);

// How a column's field was chosen: "chosen" (the mapping option), "header" (its header text is
// a field's label, in Chinese or English as the screen shows it, or its key), "position" (no
// header matched: the edition's column order, as the plain import), or "" (no field).
struct ColumnPlan {
  std::size_t index = 0;  // from 0
  std::string header;     // the header row's text, "" without a header row
  std::string field;      // a field key, "" when the column is left out
  std::string match;
};

// The field key a header text names: a field's key, or its label as the screen shows it in
// Chinese or English, compared without regard to letter case, blanks, "_" and "-"; "" when none.
std::string_view FieldOfHeader(std::string_view header);

// What became of one row. The particulars of a skipped row are held apart, so that a stored row
// costs a few words.
struct RowFate {
  enum class Kind : std::uint8_t {
    kStored,      // stored as a new customer
    kDuplicate,   // the same customer as the stored record duplicate_of_id or row
                  // duplicate_of_row (by the duplicate rule), not stored
    kTooShort,    // fewer than two cells, as the plain import skips
    kEmpty,       // no text in any column taken
    kUnreadable,  // the record could not be read: line, column and cause
  };
  struct Details {
    std::string duplicate_of_id;  // "" when not of a stored record
    std::size_t line = 0;
    std::size_t column = 0;
    std::string cause;
    std::string record;  // for the report: the row's fields as compact JSON
  };
  std::size_t row = 0;
  Kind kind = Kind::kStored;
  std::size_t duplicate_of_row = 0;  // 0 when not of a row
  std::unique_ptr<Details> details;  // null for a row without particulars

  const Details& detail() const {
    static const Details kNone;
    return details != nullptr ? *details : kNone;
  }
  Details& mutable_detail() {
    if (details == nullptr) details = std::make_unique<Details>();
    return *details;
  }
};

// "stored", "duplicate", "tooShort", "empty", "unreadable".
std::string_view FateName(RowFate::Kind kind);

// ImportPlan takes an upload's rows in order and turns them into customers in rows, by options:
// until the header row is known (given, or found among the first kHeaderSearchRows rows) rows
// wait; then each row is mapped, tested and given its fate. Rows before a given header row are
// no data. rows must outlive the plan.
class ImportPlan {
 public:
  // The rows looked at to find the header, and the rows a preview shows.
  static constexpr std::size_t kHeaderSearchRows = 20;
  static constexpr std::size_t kSampleRows = 20;
  // The columns a plan takes, from the first; cells further right are left out.
  static constexpr std::size_t kMaxColumns = 256;

  ImportPlan(const ImportOptions& options, const models::Edition& edition,
             storage::CustomerImport& rows);

  // The row numbered row holds cells (which it may take).
  void AddRow(std::size_t row, std::vector<std::string>& cells);
  // The record starting at row could not be read.
  void AddUnreadable(std::size_t row, std::size_t line, std::size_t column, std::string cause);
  // After the last row.
  void Finish();

  // The store found kept rows (by kept row number, in order) stored when it saved them.
  void MarkStoredMeanwhile(const std::vector<std::size_t>& kept_rows);

  std::size_t header_row() const { return header_row_; }  // 0: none
  const std::vector<ColumnPlan>& columns() const { return columns_; }
  const std::vector<RowFate>& fates() const { return fates_; }
  // The first rows after the header as records would hold them (compact JSON of the nine
  // fields), with their row numbers.
  const std::vector<std::pair<std::size_t, std::string>>& samples() const { return samples_; }
  std::size_t Count(RowFate::Kind kind) const;

  // The kept rows: row number of each, by kept row number.
  const std::vector<std::size_t>& kept_rows() const { return kept_rows_; }

 private:
  void DecideHeader();
  void PlanColumns(const std::vector<std::string>* header);
  void Process(std::size_t row, std::vector<std::string>& cells);

  const ImportOptions& options_;
  const models::Edition edition_;
  storage::CustomerImport& rows_;
  bool header_known_ = false;
  std::size_t header_row_ = 0;
  // The rows waiting for the header: row number, cells; an unreadable one holds its fate.
  struct Waiting {
    std::size_t row;
    std::vector<std::string> cells;
    std::optional<RowFate> unreadable;
  };
  std::vector<Waiting> waiting_;
  std::vector<ColumnPlan> columns_;
  std::vector<models::CustomerText> member_of_column_;  // null: left out
  std::vector<RowFate> fates_;
  std::vector<std::pair<std::size_t, std::string>> samples_;
  std::vector<std::size_t> kept_rows_;
  std::vector<std::size_t> kept_fate_;  // fates_ index of each kept row
};

}  // namespace handlers
