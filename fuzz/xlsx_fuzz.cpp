// XLSX uploads: the zip package, the workbook and its relationships, styles and number formats,
// shared strings and every sheet's XML.

#include <memory>

#include "fuzz/fuzz_input.h"
#include "internal/spreadsheet/workbook.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::unique_ptr<spreadsheet::Workbook> workbook;
  if (!spreadsheet::Workbook::OpenFromMemory(fuzz::AsText(data, size), &workbook).ok()) return 0;
  for (const std::string& name : workbook->SheetNames()) {
    spreadsheet::Rows rows;
    (void)workbook->ReadRows(name, &rows);
  }
  return 0;
}
