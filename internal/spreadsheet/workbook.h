#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/status/status.h"

namespace spreadsheet {

using Row = std::vector<std::string>;
using Rows = std::vector<Row>;

// What one read of a sheet may keep and hold.
struct ReadLimits {
  // Texts kept of each row; cells further right count toward its width only.
  size_t max_columns = 16384;
  // Memory the read may hold at once for cell texts: the shared strings (their text and 4 bytes
  // each) and the row being read (its kept texts and 32 bytes each). Past it the read fails.
  uint64_t max_bytes = uint64_t{512} << 20;
};

// Receives a sheet's rows that hold a value, in sheet order, one at a time: index counts rows
// from 0 (sheet row 1), texts are the first min(width, max_columns) texts of the row (the sink
// may take them), and width is the column of the row's last value. A failure stops the read.
using RowSink = std::function<Status(size_t index, Row& texts, size_t width)>;
// Told, before the rows, how many rows the sheet says it spans; a hint that may be wrong.
using RowCountHint = std::function<void(size_t rows)>;

// Workbook reads an XLSX workbook (Office Open XML, transitional or strict): the names of its
// worksheets and each worksheet's rows as the texts a spreadsheet shows, number formats applied.
//
// Rows run from row 1 down to the last row holding a value; a row in between holding none is an
// empty list. Each row runs from column A to its last cell holding a value, with empty texts for
// the cells before it that hold none. A cell holds a value when it has a formula (even one whose
// result shows as empty text) or a non-empty value; a cell that is only styled holds none.
//
// Hostile files are refused rather than followed: the uncompressed bytes read are bounded, XML
// with document type or entity declarations is refused, cell references beyond XFD1048576 fail,
// and the memory a read may hold for text is bounded (ReadLimits); empty cells before a row's
// last value cost nothing beyond the kept columns. Nothing of the file is run or used as a
// file-system path.
//
// Failures: a file that does not read as a workbook, or that goes beyond a bound above, is
// Invalid; a sheet name that the workbook does not have is NotFound; a sink's failure ends the
// read and is passed on with its code, its message prefixed by the sheet part's name.
//
// A Workbook is used by one thread at a time. It reads from the bytes it was opened on, which
// must outlive it, or from its own duplicate of the descriptor; it keeps the shared strings and
// styles once a sheet has been read, and hands rows out without keeping them.
class Workbook {
 public:
  // Opens a workbook held in memory (bytes must outlive the Workbook) or in an open file (fd
  // stays the caller's; its file offset may move). Fails when it is not a readable zip or lacks
  // the workbook part.
  static Status OpenFromMemory(std::string_view bytes, std::unique_ptr<Workbook>* workbook);
  static Status OpenFromFile(int fd, std::unique_ptr<Workbook>* workbook);

  Workbook(const Workbook&) = delete;
  Workbook& operator=(const Workbook&) = delete;
  ~Workbook();

  // Worksheet names in workbook order (may be empty).
  const std::vector<std::string>& SheetNames() const;

  // Hands the rows of the named sheet to sink as shown text, as they are read.
  Status ReadRows(std::string_view sheet_name, const ReadLimits& limits, const RowSink& sink,
                  const RowCountHint& row_count = nullptr);
  // Every row of the named sheet whole, empty ones included, within the default limits counted
  // over all the rows kept. On failure *rows is left as it was.
  Status ReadRows(std::string_view sheet_name, Rows* rows);

 private:
  struct Rep;
  explicit Workbook(std::unique_ptr<Rep> rep);

  std::unique_ptr<Rep> rep_;
};

}  // namespace spreadsheet
