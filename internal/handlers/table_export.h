#pragma once

// TableExport: rows of texts as the file a person downloads, CSV or XLSX, with the rules the
// screen's exports always had. CSV is UTF-8 with a byte-order mark and CRLF line ends; a field is
// quoted when it holds a comma, a double quote, a line break or blanks at either end, and a cell
// that a spreadsheet would take for a formula (it starts with = + - @, a tab or a carriage
// return) gets a single quote in front. XLSX is spreadsheet::TextWorkbook. Used by one thread.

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
  explicit TableExport(Format format) : format_(format) {}

  void AddRow(const std::vector<std::string>& cells);
  // The file's bytes (sheet_name names an XLSX sheet); the export is spent.
  Status Finish(std::string_view sheet_name, std::string* bytes);

 private:
  const Format format_;
  std::string csv_ = "\xEF\xBB\xBF";
  spreadsheet::TextWorkbook workbook_;
};

// "YYYY-MM-DD HH:MM" of when at offset_minutes east of UTC; the empty text for the zero time
// (year 1 or before), as the screen shows a record without a time.
std::string FormatLocalMinutes(listing::Instant when, std::int64_t offset_minutes);

}  // namespace handlers
