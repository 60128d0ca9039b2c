#pragma once

// The pieces of a worksheet read: the workbook's shared strings and the streaming of one sheet's
// rows. Private to the spreadsheet room; workbook.h is the room's contract. Everything here is
// used by one thread at a time.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/spreadsheet/number_format.h"
#include "internal/spreadsheet/package.h"
#include "internal/spreadsheet/workbook.h"
#include "internal/status/status.h"

namespace spreadsheet {

// The shared strings of a workbook, kept once as one text and the end of each string in it.
class SharedStrings {
 public:
  // Adds text unless that would take the memory the strings hold (old buffers included while
  // they grow) beyond max_bytes or the text beyond what the ends can address; false then.
  bool Add(std::string_view text, uint64_t max_bytes);
  size_t size() const { return ends_.size(); }
  std::string_view operator[](size_t index) const {
    const uint32_t begin = index == 0 ? 0 : ends_[index - 1];
    return std::string_view(text_).substr(begin, ends_[index] - begin);
  }
  // The memory the strings take, as ReadLimits::max_bytes counts it.
  uint64_t bytes() const { return text_.size() + ends_.size() * sizeof(uint32_t); }

 private:
  std::string text_;
  std::vector<uint32_t> ends_;
};

// What it takes to show a worksheet's cells, loaded once per workbook.
struct CellContext {
  const SharedStrings& shared_strings;
  const std::vector<NumberFormat>& formats;    // formats[0] is the one for unknown styles
  const std::vector<uint32_t>& style_formats;  // cell style index to its entry in formats
  DateSystem date_system;

  const NumberFormat& FormatOf(uint32_t style) const;
};

// Streams the worksheet part to sink row by row by the rules of Workbook::ReadRows, holding one
// row at a time. Fails on malformed XML, a reference beyond XFD1048576, a cell of a row before
// one already handed out, a shared string that does not exist, text beyond limits.max_bytes
// (counted with the shared strings), or the sink's failure.
// row_count, when given, hears of the sheet's dimension.
Status ReadSheetRows(Package& package, std::string_view part, const CellContext& context,
                     const ReadLimits& limits, const RowSink& sink,
                     const RowCountHint& row_count = nullptr);

}  // namespace spreadsheet
