/*
 * Turns a worksheet's XML into rows of display text. ReadSheetRows scans the part with a
 * SheetReader, which gathers one cell between its start and end tags, works out the text it shows
 * from its type and number format, and places that text in the row being collected. A row goes to
 * the sink when a cell of a later row starts or the scan ends, so only one row is held at a time
 * and rows must come in ascending order. SharedStrings stores the strings that cells refer to by
 * index, under the same kind of byte limit.
 */
#include "internal/spreadsheet/sheet.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <utility>

#include "internal/ascii/ascii.h"
#include "internal/clock/calendar.h"
#include "internal/spreadsheet/text.h"
#include "internal/spreadsheet/xml_stream.h"

namespace spreadsheet {
namespace {

constexpr uint32_t kMaxColumns = 16384;  // XFD
constexpr uint32_t kMaxRows = 1048576;

// Column and row (both from 1) of an A1-style reference within XFD1048576.
bool ParseCellReference(std::string_view ref, uint32_t* column, uint32_t* row) {
  size_t i = 0;
  uint32_t col = 0;
  for (; i < ref.size() && std::isalpha(static_cast<unsigned char>(ref[i])); ++i) {
    // Letters are digits from 1 to 26 in base 26: "AB" is 1 * 26 + 2 = 28, and "XFD" is 24 * 676 +
    // 6 * 26 + 4 = 16384.
    col = col * 26 + static_cast<uint32_t>(ascii::ToUpper(ref[i]) - 'A' + 1);
    // Checking after every letter, and below after every digit, keeps a long reference from
    // overflowing the 32-bit number.
    if (col > kMaxColumns) return false;
  }
  if (i == 0 || i == ref.size()) return false;
  uint32_t number = 0;
  for (; i < ref.size() && std::isdigit(static_cast<unsigned char>(ref[i])); ++i) {
    number = number * 10 + static_cast<uint32_t>(ref[i] - '0');
    if (number > kMaxRows) return false;
  }
  // Trailing characters, as in "A1:B2", and row 0 are refused. The outputs are written only on
  // success.
  if (i != ref.size() || number == 0) return false;
  *column = col;
  *row = number;
  return true;
}

using clock_time::DaysFromCivil;

// The 1900-system serial of an ISO 8601 date or date-time ("2024-05-01T09:30:00Z").
bool ParseIsoDate(std::string_view s, double* serial) {
  s = ascii::TrimWhitespace(s);
  int year = 0;
  unsigned month = 0, day = 0, hour = 0, minute = 0;
  double second = 0;
  auto number = [&s](size_t at, size_t length, auto* value) {
    if (s.size() < at + length) return false;
    auto r = std::from_chars(s.data() + at, s.data() + at + length, *value);
    // All the characters of the field must be used up, so "5-" does not pass as a two-digit month.
    return r.ec == std::errc() && r.ptr == s.data() + at + length;
  };
  if (!number(0, 4, &year) || s.size() < 10 || s[4] != '-' || !number(5, 2, &month) ||
      s[7] != '-' || !number(8, 2, &day) || month < 1 || month > 12 || day < 1 || day > 31) {
    return false;
  }
  if (s.size() > 10) {
    // A time needs at least hours and minutes. The size is checked before s[13] is read, since the
    // hour alone only proves 13 characters.
    if (s[10] != 'T' || !number(11, 2, &hour) || s.size() < 16 || s[13] != ':' ||
        !number(14, 2, &minute)) {
      return false;
    }
    if (s.size() > 16 && s[16] == ':') {
      // Seconds may carry a fraction, so their field runs as far as digits and dots go. An empty
      // field fails in number().
      size_t end = 17;
      while (end < s.size() && (std::isdigit(static_cast<unsigned char>(s[end])) || s[end] == '.'))
        ++end;
      if (!number(17, end - 17, &second)) return false;
    }
  }
  // The day count is the whole part of the serial and the time of day its fraction: 09:30:00 is
  // 34200 of 86400 seconds, about 0.396.
  double days = static_cast<double>(DaysFromCivil(year, month, day) + 25569);
  // A sum of 60 becomes 59 while 61 stays, which leaves serial 60 free for the day that never
  // existed.
  if (days < 61) days -= 1;  // before the 1900-02-29 that the 1900 system counts
  *serial = days + (hour * 3600 + minute * 60 + second) / 86400;
  return true;
}

enum class CellType {
  kNumber,
  kSharedString,
  kInlineString,
  kFormulaString,
  kBoolean,
  kError,
  kDate
};

// A missing or unknown type is read as a number, and ShownText falls back to the raw text if it
// does not parse as one.
CellType CellTypeOf(const char* t) {
  if (!t) return CellType::kNumber;
  std::string_view type(t);
  if (type == "s") return CellType::kSharedString;
  if (type == "inlineStr") return CellType::kInlineString;
  if (type == "str") return CellType::kFormulaString;
  if (type == "b") return CellType::kBoolean;
  if (type == "e") return CellType::kError;
  if (type == "d") return CellType::kDate;
  return CellType::kNumber;
}

// Streams <sheetData> to the sink row by row, placing each cell by its reference. A row is
// handed out once a cell of a later row arrives, or the sheet ends.
class SheetReader : public XmlHandler {
 public:
  SheetReader(const CellContext& context, const ReadLimits& limits, const RowSink& sink,
              const RowCountHint& row_count)
      : context_(context), limits_(limits), sink_(sink), row_count_(row_count) {}

  bool StartElement(std::string_view name, const char** attributes) override {
    if (!in_sheet_data_) {
      if (name == "dimension") TellDimension(attributes);
      in_sheet_data_ = name == "sheetData";
      return true;
    }
    // Inside a cell, elements that are not named here matter only within an inline string, where
    // they go to its collector.
    if (in_cell_) {
      if (name == "v") {
        collecting_value_ = true;
      } else if (name == "f") {
        has_formula_ = true;
      } else if (name == "is") {
        in_inline_string_ = true;
        // Stays set after the element closes, so that ShownText can tell at the end of the cell
        // which source to use.
        saw_inline_string_ = true;
        inline_string_.Reset();
      } else if (in_inline_string_) {
        inline_string_.Start(name);
      }
      return true;
    }
    if (name == "row") return StartRow(attributes);
    if (name == "c") return StartCell(attributes);
    return true;
  }

  bool EndElement(std::string_view name) override {
    if (!in_sheet_data_) return true;
    if (!in_cell_) {
      if (name == "sheetData") in_sheet_data_ = false;
      return true;
    }
    if (name == "c") return EndCell();
    if (name == "v") {
      collecting_value_ = false;
    } else if (name == "is") {
      in_inline_string_ = false;
    } else if (in_inline_string_) {
      inline_string_.End(name);
    }
    return true;
  }

  bool Text(std::string_view text) override {
    // The parser may deliver one value in several pieces, so they are appended. Text outside
    // values and inline strings, such as a formula's, is dropped.
    if (collecting_value_) {
      value_.append(text);
    } else if (in_inline_string_) {
      inline_string_.Text(text);
    } else {
      return true;
    }
    // Checked at every piece, so an oversized value stops the scan before it is complete.
    return WithinMemoryLimit();
  }

  // Hands out the last row.
  bool Finish() { return HandOutRow(); }

 private:
  // <dimension ref="A1:I50001"/>: the row of the range's last cell.
  void TellDimension(const char** attributes) {
    const char* ref = FindAttribute(attributes, "ref");
    if (!row_count_ || !ref) return;
    std::string_view range(ref);
    uint32_t column = 0, row = 0;
    // For a single cell find() returns npos, and npos + 1 wraps to 0, so the whole reference is
    // used. One that does not parse merely gives no hint.
    if (ParseCellReference(ascii::TrimWhitespace(range.substr(range.find(':') + 1)), &column,
                           &row)) {
      row_count_(row);
    }
  }

  bool StartRow(const char** attributes) {
    const char* r = FindAttribute(attributes, "r");
    // A row without a number follows the previous one; row_ starts at 0, so the first is row 1.
    uint32_t number = row_ + 1;
    if (r && (!ParseUnsigned(r, &number) || number == 0)) {
      return Fail("bad row number \"" + std::string(r) + "\"");
    }
    if (number > kMaxRows) return Fail("row " + std::to_string(number) + " is beyond the sheet");
    row_ = number;
    next_column_ = 1;
    return true;
  }

  bool StartCell(const char** attributes) {
    // One pass over the attributes: this runs for every cell.
    const char* r = nullptr;
    const char* t = nullptr;
    const char* s = nullptr;
    for (const char** a = attributes; a[0] != nullptr; a += 2) {
      std::string_view name = LocalName(a[0]);
      if (name == "r") {
        r = a[1];
      } else if (name == "t") {
        t = a[1];
      } else if (name == "s") {
        s = a[1];
      }
    }
    // These are defaults for a cell without a reference: the current row, or row 1 if none has
    // started, and the column after the previous cell. A reference replaces both.
    cell_row_ = std::max<uint32_t>(row_, 1);
    cell_column_ = next_column_;
    if (r && !ParseCellReference(ascii::TrimWhitespace(r), &cell_column_, &cell_row_)) {
      return Fail("bad cell reference \"" + std::string(r) + "\"");
    }
    // Only a cell without a reference can get here, for instance one that follows a cell in XFD;
    // ParseCellReference has already bounded the others.
    if (cell_column_ > kMaxColumns) return Fail("a cell lies beyond column XFD");
    next_column_ = cell_column_ + 1;
    // The row being collected is complete once a cell of a later one starts.
    if (has_row_ && cell_row_ - 1 > row_index_ && !HandOutRow()) return false;
    type_ = CellTypeOf(t);
    // A style that is missing or does not parse counts as style 0.
    if (!s || !ParseUnsigned(s, &style_)) style_ = 0;
    value_.clear();
    has_formula_ = false;
    saw_inline_string_ = false;
    in_cell_ = true;
    return true;
  }

  bool EndCell() {
    in_cell_ = false;
    collecting_value_ = false;
    in_inline_string_ = false;
    // A cell beyond the column limit is still examined, because it widens the row if it holds
    // something, but its text is not built.
    const bool kept = cell_column_ <= limits_.max_columns;
    std::string text;
    if (!ShownText(kept ? &text : nullptr)) return false;
    // A cell that is only styled, or holds an empty value, does not stretch its row.
    if (!has_formula_ && !holds_value_) return true;
    return Place(std::move(text), kept);
  }

  // Works out whether the cell holds a value and, unless text is null, the text it shows.
  bool ShownText(std::string* text) {
    const NumberFormat& format = context_.FormatOf(style_);
    std::string_view raw = ascii::TrimWhitespace(value_);
    // Provisional: the string types below replace this with a test of the string itself.
    holds_value_ = !raw.empty();
    switch (type_) {
      case CellType::kSharedString: {
        if (raw.empty()) return true;
        size_t index = 0;
        // The index comes from the sheet, so it is checked against the table before use.
        if (!ParseUnsigned(raw, &index) || index >= context_.shared_strings.size()) {
          return Fail("bad shared string index \"" + std::string(raw) + "\"");
        }
        const std::string_view item = context_.shared_strings[index];
        // A valid index may still point to an empty string, which counts as no value.
        holds_value_ = !item.empty();
        if (text) *text = format.FormatText(item);
        return true;
      }
      case CellType::kInlineString:
      case CellType::kFormulaString: {
        // Some writers put an inline string's text in <v> rather than <is>.
        std::string item = saw_inline_string_ ? inline_string_.Take() : DecodeEscapes(value_);
        // Judged on the string before trimming, so one made only of spaces still counts as a
        // value.
        holds_value_ = !item.empty();
        if (text) *text = format.FormatText(item);
        return true;
      }
      case CellType::kBoolean:
        if (text && !raw.empty()) *text = raw == "0" || raw == "false" ? "FALSE" : "TRUE";
        return true;
      case CellType::kError:
        if (text) *text = std::string(raw);
        return true;
      case CellType::kDate: {
        if (!text) return true;
        double serial = 0;
        if (!ParseIsoDate(raw, &serial)) {
          *text = std::string(raw);
        } else {
          // ParseIsoDate yields 1900-system serials, and the 1904 system starts 1462 days later:
          // 45413 becomes 43951.
          if (context_.date_system == DateSystem::k1904) serial -= 1462;
          *text = format.IsGeneral()
                      ? DefaultDateFormat(serial).Format(serial, context_.date_system)
                      : format.Format(serial, context_.date_system);
        }
        return true;
      }
      case CellType::kNumber: {
        double number = 0;
        if (!text || raw.empty()) return true;
        *text = ParseNumber(raw, &number) ? format.Format(number, context_.date_system)
                                          : std::string(raw);
        return true;
      }
    }
    return true;
  }

  // A whole serial has no time of day and shows as a date alone. The two formats are built once
  // and deliberately never deleted, so they stay valid until the process ends.
  static const NumberFormat& DefaultDateFormat(double serial) {
    static const NumberFormat* date = new NumberFormat("yyyy-mm-dd");
    static const NumberFormat* date_time = new NumberFormat("yyyy-mm-dd hh:mm:ss");
    return serial == std::floor(serial) ? *date : *date_time;
  }

  bool Place(std::string text, bool kept) {
    const size_t row_index = cell_row_ - 1;
    if (!has_row_ || row_index != row_index_) {
      // A row that was handed out cannot be reopened. After row 5, with index 4, next_row_index_
      // is 5, so another cell of row 5 or above it fails. Further cells of the row still being
      // collected pass.
      if (row_index < next_row_index_ || (has_row_ && row_index < row_index_)) {
        return Fail("a cell of row " + std::to_string(cell_row_) + " follows later rows");
      }
      if (!HandOutRow()) return false;
      has_row_ = true;
      row_index_ = row_index;
    }
    // Widened before the column limit applies, so the sink learns the row's real width.
    width_ = std::max<size_t>(width_, cell_column_);
    if (!kept) return true;
    const size_t column_index = cell_column_ - 1;
    if (texts_.size() <= column_index) {
      // Skipped columns cost memory too: a first cell in column D adds four string objects to the
      // count.
      row_bytes_ += (column_index + 1 - texts_.size()) * sizeof(std::string);
      texts_.resize(column_index + 1);
    }
    // If the same cell comes twice, the later text replaces the earlier one, whose bytes are taken
    // off first.
    row_bytes_ -= texts_[column_index].size();
    row_bytes_ += text.size();
    texts_[column_index] = std::move(text);
    return WithinMemoryLimit();
  }

  bool HandOutRow() {
    if (!has_row_) return true;
    // Pads the row up to its width or the limit, whichever is smaller. With a limit of 3 and cells
    // in A and E, the sink gets 3 texts and a width of 5.
    texts_.resize(std::min(width_, limits_.max_columns));
    // Rows in which no cell was placed are never handed out; the sink sees the gap in the row
    // index.
    Status status = sink_(row_index_, texts_, width_);
    texts_.clear();
    has_row_ = false;
    next_row_index_ = row_index_ + 1;
    width_ = 0;
    row_bytes_ = 0;
    return status.ok() || Fail(std::move(status));
  }

  // Counts the row being read, the cell being read and the shared strings.
  bool WithinMemoryLimit() {
    // The shared strings stay in memory while the sheet is read, so they use up part of the same
    // limit.
    const uint64_t held = context_.shared_strings.bytes() + row_bytes_ + value_.size() +
                          inline_string_.size();
    return held <= limits_.max_bytes || Fail("the sheet's text exceeds the memory limit");
  }

  // Held by reference, so the constructor's arguments must outlive the reader.
  const CellContext& context_;
  const ReadLimits& limits_;
  const RowSink& sink_;
  const RowCountHint& row_count_;

  // The row being collected.
  bool has_row_ = false;
  size_t row_index_ = 0;
  size_t next_row_index_ = 0;  // the first a row may have, those before it handed out
  Row texts_;
  size_t width_ = 0;
  uint64_t row_bytes_ = 0;

  bool in_sheet_data_ = false;
  // Number of the latest row element, 0 before the first. A cell's own reference may name another
  // row, kept in cell_row_.
  uint32_t row_ = 0;
  uint32_t next_column_ = 1;

  bool in_cell_ = false;
  uint32_t cell_row_ = 0;
  uint32_t cell_column_ = 0;
  CellType type_ = CellType::kNumber;
  uint32_t style_ = 0;
  bool has_formula_ = false;
  // Set by ShownText and read by EndCell right after it.
  bool holds_value_ = false;
  bool collecting_value_ = false;
  std::string value_;
  bool in_inline_string_ = false;
  bool saw_inline_string_ = false;
  StringItemText inline_string_;
};

}  // namespace

const NumberFormat& CellContext::FormatOf(uint32_t style) const {
  // A style out of range gets the first format, so formats must not be empty, and each entry of
  // style_formats must be an index into formats.
  return style < style_formats.size() ? formats[style_formats[style]] : formats[0];
}

Status ReadSheetRows(Package& package, std::string_view part, const CellContext& context,
                     const ReadLimits& limits, const RowSink& sink,
                     const RowCountHint& row_count) {
  SheetReader reader(context, limits, sink, row_count);
  Status status = ScanXmlPart(package, part, reader);
  if (!status.ok()) return status;
  // No later cell pushes the last row out, so Finish does. After a failed scan it is not called,
  // and the row in progress is not handed out.
  if (!reader.Finish()) return reader.failure().WithPrefix(std::string(part) + ": ");
  return Status::OK();
}

bool SharedStrings::Add(std::string_view text, uint64_t max_bytes) {
  // Ends are stored in 32 bits, so the total must fit them. Subtracting instead of adding keeps
  // the test from overflowing. A refused string leaves the table unchanged.
  if (text.size() > UINT32_MAX - text_.size()) return false;
  // The bytes in use, and while a full buffer grows, those of the old one as well (the room a
  // buffer has beyond its content is never touched, so it takes no memory).
  const auto held_after = [](uint64_t size, uint64_t capacity, uint64_t needed) {
    // With 100 bytes in use and 30 more needed, a capacity of 200 gives 130, while a capacity of
    // 120 gives 230 because the old 100 are held during the copy.
    return size + needed + (size + needed > capacity ? size : 0);
  };
  const uint64_t held = held_after(text_.size(), text_.capacity(), text.size()) +
                        held_after(ends_.size(), ends_.capacity(), 1) * sizeof(uint32_t);
  if (held > max_bytes) return false;
  text_.append(text);
  // Recorded after the append, so it is the offset just past the string: "ab" and then "cde" give
  // 2 and 5.
  ends_.push_back(static_cast<uint32_t>(text_.size()));
  return true;
}

}  // namespace spreadsheet
