#pragma once

// TableExport: rows of texts as the file a person downloads, CSV or XLSX, with the rules the
// screen's exports always had, made as the rows come so that the file can be sent meanwhile.
// CSV is UTF-8 with a byte-order mark and CRLF line ends; a field is quoted when it holds a comma,
// a double quote, a line break or blanks at either end, and a cell that a spreadsheet would take
// for a formula (it starts with = + - @, a tab or a carriage return) gets a single quote in front.
// XLSX is spreadsheet::TextWorkbook. Used by one thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/listing/index.h"
#include "internal/spreadsheet/text_workbook.h"
#include "internal/status/status.h"

namespace handlers {

class TableExport {
 public:
  enum class Format { kCsv, kXlsx };
  // sheet_name names the XLSX sheet.
  TableExport(Format format, std::string_view sheet_name);

  Status AddRow(const std::vector<std::string>& cells);
  // How many bytes of the file are made and not taken yet.
  std::size_t bytes_ready() const;
  // Moves the bytes made so far to the end of *out.
  void TakeBytes(std::string* out);
  // Ends the file and moves its last bytes to the end of *out; the export is spent.
  Status Finish(std::string* out);

 private:
  std::string csv_ = "\xEF\xBB\xBF";  // the CSV's bytes not taken yet
  std::optional<spreadsheet::TextWorkbook> workbook_;
};

// "YYYY-MM-DD HH:MM" of when at offset_minutes east of UTC; the empty text for the zero time
// (year 1 or before), as the screen shows a record without a time.
std::string FormatLocalMinutes(listing::Instant when, std::int64_t offset_minutes);

}  // namespace handlers
