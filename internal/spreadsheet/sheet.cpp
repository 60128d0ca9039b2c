#include "internal/spreadsheet/sheet.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <utility>

#include "internal/clock/calendar.h"
#include "internal/spreadsheet/text.h"
#include "internal/spreadsheet/xml_stream.h"

namespace spreadsheet {
namespace {

constexpr uint32_t kMaxColumns = 16384;  // XFD
constexpr uint32_t kMaxRows = 1048576;
// Rows start with room for this many cells at most, however wide the row before was.
constexpr size_t kRowReserveLimit = 64;

// Column and row (both from 1) of an A1-style reference within XFD1048576.
bool ParseCellReference(std::string_view ref, uint32_t* column, uint32_t* row) {
  size_t i = 0;
  uint32_t col = 0;
  for (; i < ref.size() && std::isalpha(static_cast<unsigned char>(ref[i])); ++i) {
    col = col * 26 +
          static_cast<uint32_t>(std::toupper(static_cast<unsigned char>(ref[i])) - 'A' + 1);
    if (col > kMaxColumns) return false;
  }
  if (i == 0 || i == ref.size()) return false;
  uint32_t number = 0;
  for (; i < ref.size() && std::isdigit(static_cast<unsigned char>(ref[i])); ++i) {
    number = number * 10 + static_cast<uint32_t>(ref[i] - '0');
    if (number > kMaxRows) return false;
  }
  if (i != ref.size() || number == 0) return false;
  *column = col;
  *row = number;
  return true;
}

using clock_time::DaysFromCivil;

// The 1900-system serial of an ISO 8601 date or date-time ("2024-05-01T09:30:00Z").
bool ParseIsoDate(std::string_view s, double* serial) {
  s = Trim(s);
  int year = 0;
  unsigned month = 0, day = 0, hour = 0, minute = 0;
  double second = 0;
  auto number = [&s](size_t at, size_t length, auto* value) {
    if (s.size() < at + length) return false;
    auto r = std::from_chars(s.data() + at, s.data() + at + length, *value);
    return r.ec == std::errc() && r.ptr == s.data() + at + length;
  };
  if (!number(0, 4, &year) || s.size() < 10 || s[4] != '-' || !number(5, 2, &month) ||
      s[7] != '-' || !number(8, 2, &day) || month < 1 || month > 12 || day < 1 || day > 31) {
    return false;
  }
  if (s.size() > 10) {
    if (s[10] != 'T' || !number(11, 2, &hour) || s.size() < 16 || s[13] != ':' ||
        !number(14, 2, &minute)) {
      return false;
    }
    if (s.size() > 16 && s[16] == ':') {
      size_t end = 17;
      while (end < s.size() && (std::isdigit(static_cast<unsigned char>(s[end])) || s[end] == '.'))
        ++end;
      if (!number(17, end - 17, &second)) return false;
    }
  }
  double days = static_cast<double>(DaysFromCivil(year, month, day) + 25569);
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

// Streams <sheetData> into rows, placing each cell by its reference.
class SheetReader : public XmlHandler {
 public:
  SheetReader(const CellContext& context, const SheetLimits& limits)
      : context_(context), limits_(limits) {}

  Rows TakeRows() { return std::move(rows_); }

  bool StartElement(std::string_view name, const char** attributes) override {
    if (!in_sheet_data_) {
      in_sheet_data_ = name == "sheetData";
      return true;
    }
    if (in_cell_) {
      if (name == "v") {
        collecting_value_ = true;
      } else if (name == "f") {
        has_formula_ = true;
      } else if (name == "is") {
        in_inline_string_ = true;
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
    if (collecting_value_) {
      value_.append(text);
    } else if (in_inline_string_) {
      inline_string_.Text(text);
    }
    return true;
  }

 private:
  bool StartRow(const char** attributes) {
    const char* r = FindAttribute(attributes, "r");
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
    cell_row_ = std::max<uint32_t>(row_, 1);
    cell_column_ = next_column_;
    if (r && !ParseCellReference(Trim(r), &cell_column_, &cell_row_)) {
      return Fail("bad cell reference \"" + std::string(r) + "\"");
    }
    if (cell_column_ > kMaxColumns) return Fail("a cell lies beyond column XFD");
    next_column_ = cell_column_ + 1;
    type_ = CellTypeOf(t);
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
    std::string text;
    if (!ShownText(&text)) return false;
    // A cell that is only styled, or holds an empty value, does not stretch its row.
    if (!has_formula_ && !holds_value_) return true;
    return Place(std::move(text));
  }

  bool ShownText(std::string* text) {
    const NumberFormat& format = context_.FormatOf(style_);
    std::string_view raw = Trim(value_);
    holds_value_ = !raw.empty();
    switch (type_) {
      case CellType::kSharedString: {
        if (raw.empty()) return true;
        size_t index = 0;
        if (!ParseUnsigned(raw, &index) || index >= context_.shared_strings.size()) {
          return Fail("bad shared string index \"" + std::string(raw) + "\"");
        }
        const std::string& item = context_.shared_strings[index];
        holds_value_ = !item.empty();
        *text = format.FormatText(item);
        return true;
      }
      case CellType::kInlineString:
      case CellType::kFormulaString: {
        // Some writers put an inline string's text in <v> rather than <is>.
        std::string item = saw_inline_string_ ? inline_string_.Take() : DecodeEscapes(value_);
        holds_value_ = !item.empty();
        *text = format.FormatText(item);
        return true;
      }
      case CellType::kBoolean:
        if (!raw.empty()) *text = raw == "0" || raw == "false" ? "FALSE" : "TRUE";
        return true;
      case CellType::kError:
        *text = std::string(raw);
        return true;
      case CellType::kDate: {
        double serial = 0;
        if (!ParseIsoDate(raw, &serial)) {
          *text = std::string(raw);
        } else {
          if (context_.date_system == DateSystem::k1904) serial -= 1462;
          *text = format.IsGeneral()
                      ? DefaultDateFormat(serial).Format(serial, context_.date_system)
                      : format.Format(serial, context_.date_system);
        }
        return true;
      }
      case CellType::kNumber: {
        double number = 0;
        if (raw.empty()) return true;
        *text = ParseNumber(raw, &number) ? format.Format(number, context_.date_system)
                                          : std::string(raw);
        return true;
      }
    }
    return true;
  }

  static const NumberFormat& DefaultDateFormat(double serial) {
    static const NumberFormat* date = new NumberFormat("yyyy-mm-dd");
    static const NumberFormat* date_time = new NumberFormat("yyyy-mm-dd hh:mm:ss");
    return serial == std::floor(serial) ? *date : *date_time;
  }

  bool Place(std::string text) {
    size_t row_index = cell_row_ - 1;
    size_t column_index = cell_column_ - 1;
    if (rows_.size() <= row_index) rows_.resize(row_index + 1);
    Row& row = rows_[row_index];
    if (row.size() <= column_index) {
      cells_ += column_index + 1 - row.size();
      if (cells_ > limits_.max_cells) return Fail("the sheet holds too many cells");
      if (row.capacity() == 0)
        row.reserve(std::min(std::max(last_width_, column_index + 1), kRowReserveLimit));
      row.resize(column_index + 1);
      last_width_ = row.size();
    }
    text_bytes_ += text.size();
    if (text_bytes_ > limits_.max_text_bytes) return Fail("the sheet holds too much text");
    row[column_index] = std::move(text);
    return true;
  }

  const CellContext& context_;
  const SheetLimits& limits_;
  Rows rows_;
  uint64_t cells_ = 0;
  uint64_t text_bytes_ = 0;
  size_t last_width_ = 0;

  bool in_sheet_data_ = false;
  uint32_t row_ = 0;
  uint32_t next_column_ = 1;

  bool in_cell_ = false;
  uint32_t cell_row_ = 0;
  uint32_t cell_column_ = 0;
  CellType type_ = CellType::kNumber;
  uint32_t style_ = 0;
  bool has_formula_ = false;
  bool holds_value_ = false;
  bool collecting_value_ = false;
  std::string value_;
  bool in_inline_string_ = false;
  bool saw_inline_string_ = false;
  StringItemText inline_string_;
};

}  // namespace

const NumberFormat& CellContext::FormatOf(uint32_t style) const {
  return style < style_formats.size() ? formats[style_formats[style]] : formats[0];
}

Status ReadSheetRows(Package& package, std::string_view part, const CellContext& context,
                     const SheetLimits& limits, Rows* rows) {
  SheetReader reader(context, limits);
  Status status = ParseXmlPart(package, part, reader);
  if (!status.ok()) return status;
  *rows = reader.TakeRows();
  return Status::OK();
}

}  // namespace spreadsheet
