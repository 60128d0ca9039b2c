#pragma once

// TextWorkbook writes an XLSX workbook of one sheet whose every cell is text, row by row: the
// parts of a minimal SpreadsheetML package, deflated. Text cells keep "2.0" as it is and never
// evaluate "=1+2"; the first row is bold and stays in view (frozen). Used by one thread.

#include <string>
#include <string_view>
#include <vector>

#include "internal/status/status.h"

namespace spreadsheet {

class TextWorkbook {
 public:
  TextWorkbook();
  // Appends a row; an empty text leaves its cell out.
  void AddRow(const std::vector<std::string>& cells);
  // The workbook's bytes, its sheet called sheet_name; the writer is spent. Fails only when the
  // archive cannot be made (libzip's message).
  Status Finish(std::string_view sheet_name, std::string* bytes);

 private:
  std::string sheet_;
  std::size_t rows_ = 0;
};

}  // namespace spreadsheet
