#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/spreadsheet/number_format.h"
#include "internal/spreadsheet/package.h"
#include "internal/spreadsheet/workbook.h"
#include "internal/status/status.h"

namespace spreadsheet {

// What it takes to show a worksheet's cells, loaded once per workbook.
struct CellContext {
  const std::vector<std::string>& shared_strings;
  const std::vector<NumberFormat>& formats;    // formats[0] is the one for unknown styles
  const std::vector<uint32_t>& style_formats;  // cell style index to its entry in formats
  DateSystem date_system;

  const NumberFormat& FormatOf(uint32_t style) const;
};

// How much a sheet's rows may hold before reading it fails: cells (including the empty ones
// before a row's last value) and bytes of text.
struct SheetLimits {
  uint64_t max_cells;
  uint64_t max_text_bytes;
};

// Streams the worksheet part into rows by the rules of Workbook::ReadRows. Fails on malformed
// XML, a reference beyond XFD1048576, a shared string that does not exist, or rows beyond the
// limits; *rows is untouched then.
Status ReadSheetRows(Package& package, std::string_view part, const CellContext& context,
                     const SheetLimits& limits, Rows* rows);

}  // namespace spreadsheet
