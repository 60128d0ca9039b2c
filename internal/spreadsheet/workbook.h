#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/status/status.h"

namespace spreadsheet {

using Row = std::vector<std::string>;
using Rows = std::vector<Row>;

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
// and the cells and text a sheet may produce are bounded. Nothing of the file is run or used as
// a file-system path.
//
// A Workbook is used by one thread at a time.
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

  // Every row of the named sheet as shown text. On failure *rows is left as it was.
  Status ReadRows(std::string_view sheet_name, Rows* rows);

 private:
  struct Rep;
  explicit Workbook(std::unique_ptr<Rep> rep);

  std::unique_ptr<Rep> rep_;
};

}  // namespace spreadsheet
