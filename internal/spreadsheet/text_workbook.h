#pragma once

// TextWorkbook writes an XLSX workbook of one sheet whose every cell is text, row by row, as the
// file is sent: the parts of a minimal SpreadsheetML package, deflated into a zip archive that is
// written front to back (zipstream), so that the bytes made so far can go out while the rows
// come and the workbook is never held whole. Text cells are inline strings: they keep "2.0" as
// it is and never evaluate "=1+2". The first row is bold and stays in view (frozen). Used by one
// thread.

#include <string>
#include <string_view>
#include <vector>

#include "internal/status/status.h"
#include "internal/zipstream/zipstream.h"

namespace spreadsheet {

class TextWorkbook {
 public:
  // A workbook whose sheet is called sheet_name.
  explicit TextWorkbook(std::string_view sheet_name);
  // Appends a row; an empty text leaves its cell out.
  Status AddRow(const std::vector<std::string>& cells);
  // How many bytes of the file are made and not taken yet.
  std::size_t bytes_ready() const { return ready_.size(); }
  // Moves the bytes made so far to the end of *out.
  void TakeBytes(std::string* out);
  // Ends the workbook and moves its last bytes to the end of *out; the writer is spent. Fails
  // only when the archive cannot be written (zlib's message), as AddRow does.
  Status Finish(std::string* out);

 private:
  // Deflates the rows' markup gathered so far.
  Status Flush();

  zipstream::Writer archive_;
  Status status_;
  std::string sheet_;  // the sheet's markup not deflated yet
  std::string ready_;  // the file's bytes not taken yet
  std::size_t rows_ = 0;
};

}  // namespace spreadsheet
