#include "internal/spreadsheet/workbook.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <utility>

#include "internal/spreadsheet/number_format.h"
#include "internal/spreadsheet/package.h"
#include "internal/spreadsheet/xml_stream.h"

namespace spreadsheet {
namespace {

// Bounds that no genuine workbook reaches but that keep a hostile one from exhausting the
// machine: uncompressed bytes read from the archive, the sheet grid, and what a sheet's rows
// may hold in total.
constexpr uint64_t kByteBudget = uint64_t{1} << 30;
constexpr uint32_t kMaxColumns = 16384;  // XFD
constexpr uint32_t kMaxRows = 1048576;
constexpr uint64_t kMaxCells = 50'000'000;
constexpr uint64_t kMaxTextBytes = uint64_t{512} << 20;
constexpr size_t kRowReserveLimit = 64;

// ---------------------------------------------------------------------------------------------
// Text.

std::string_view Trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

template <typename T>
bool ParseUnsigned(std::string_view s, T* value) {
  s = Trim(s);
  auto result = std::from_chars(s.data(), s.data() + s.size(), *value);
  return result.ec == std::errc() && result.ptr == s.data() + s.size();
}

bool ParseNumber(std::string_view s, double* value) {
  s = Trim(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto result = std::from_chars(s.data(), s.data() + s.size(), *value);
  return result.ec == std::errc() && result.ptr == s.data() + s.size() && std::isfinite(*value);
}

bool IsTrue(std::string_view s) { return s == "1" || s == "true"; }

void AppendUtf8(uint32_t code_point, std::string* out) {
  if (code_point < 0x80) {
    out->push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out->push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out->push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out->push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

// The UTF-16 unit of an escape "_xHHHH_" at text[at], or -1 when there is none.
int EscapedUnit(std::string_view text, size_t at) {
  if (text.size() - at < 7 || text[at] != '_' || text[at + 1] != 'x' || text[at + 6] != '_') {
    return -1;
  }
  unsigned unit = 0;
  auto result = std::from_chars(text.data() + at + 2, text.data() + at + 6, unit, 16);
  return result.ec == std::errc() && result.ptr == text.data() + at + 6 ? static_cast<int>(unit)
                                                                        : -1;
}

// Spreadsheet strings write characters XML cannot carry as "_xHHHH_" (UTF-16 units, "_x005F_"
// for an underscore that would otherwise start one).
std::string DecodeEscapes(std::string text) {
  if (text.find("_x") == std::string::npos) return text;
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    int unit = EscapedUnit(text, i);
    if (unit < 0) {
      out.push_back(text[i++]);
      continue;
    }
    i += 7;
    uint32_t code_point = static_cast<uint32_t>(unit);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      int low = i < text.size() ? EscapedUnit(text, i) : -1;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        code_point =
            0x10000 + ((code_point - 0xD800) << 10) + (static_cast<uint32_t>(low) - 0xDC00);
        i += 7;
      } else {
        code_point = 0xFFFD;
      }
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      code_point = 0xFFFD;
    }
    AppendUtf8(code_point, &out);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Part names.

std::string_view PartFolder(std::string_view part) {
  size_t slash = part.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : part.substr(0, slash + 1);
}

std::string RelationshipsPartOf(std::string_view part) {
  std::string_view folder = PartFolder(part);
  std::string rels(folder);
  rels.append("_rels/").append(part.substr(folder.size())).append(".rels");
  return rels;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned value = 0;
    if (s[i] == '%' && i + 2 < s.size() &&
        std::from_chars(s.data() + i + 1, s.data() + i + 3, value, 16).ptr == s.data() + i + 3) {
      out.push_back(static_cast<char>(value));
      i += 2;
    } else {
      out.push_back(s[i] == '\\' ? '/' : s[i]);
    }
  }
  return out;
}

// The archive path a relationship target names: absolute from the package root, or relative to
// the folder of the part that holds the relationship.
std::string ResolveTarget(std::string_view source_part, std::string_view target) {
  std::string decoded = PercentDecode(target);
  std::string path = !decoded.empty() && decoded[0] == '/'
                         ? decoded
                         : std::string(PartFolder(source_part)) + decoded;
  std::vector<std::string_view> segments;
  std::string_view rest(path);
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(segment);
  }
  std::string resolved;
  for (std::string_view segment : segments) {
    if (!resolved.empty()) resolved.push_back('/');
    resolved.append(segment);
  }
  return resolved;
}

// ---------------------------------------------------------------------------------------------
// Package parts.

struct Relationship {
  std::string id;
  std::string type;    // last segment of the type URI, the same in transitional and strict files
  std::string target;  // resolved part name
};

class RelationshipsReader : public XmlHandler {
 public:
  RelationshipsReader(std::string_view source_part, std::vector<Relationship>* relationships)
      : source_part_(source_part), relationships_(*relationships) {}

  bool StartElement(std::string_view name, const char** attributes) override {
    if (name != "Relationship") return true;
    const char* id = FindAttribute(attributes, "Id");
    const char* type = FindAttribute(attributes, "Type");
    const char* target = FindAttribute(attributes, "Target");
    const char* mode = FindAttribute(attributes, "TargetMode");
    if (!id || !type || !target || (mode && std::string_view(mode) == "External")) return true;
    std::string_view type_uri(type);
    relationships_.push_back({id, std::string(type_uri.substr(type_uri.rfind('/') + 1)),
                              ResolveTarget(source_part_, target)});
    return true;
  }

 private:
  std::string_view source_part_;
  std::vector<Relationship>& relationships_;
};

// The relationships of a part; none when the part has no relationships part.
Status ReadRelationships(Package& package, std::string_view source_part,
                         std::vector<Relationship>* relationships) {
  std::string rels_part = RelationshipsPartOf(source_part);
  if (!package.HasPart(rels_part)) return Status::OK();
  RelationshipsReader reader(source_part, relationships);
  return ParseXmlPart(package, rels_part, reader);
}

const Relationship* FindRelationship(const std::vector<Relationship>& relationships,
                                     std::string_view field, bool by_type) {
  for (const Relationship& r : relationships) {
    if ((by_type ? r.type : r.id) == field) return &r;
  }
  return nullptr;
}

struct SheetEntry {
  std::string name;
  std::string relationship_id;
};

class WorkbookPartReader : public XmlHandler {
 public:
  bool StartElement(std::string_view name, const char** attributes) override {
    if (name == "workbookPr") {
      const char* date1904 = FindAttribute(attributes, "date1904");
      date1904_ = date1904 && IsTrue(date1904);
    } else if (name == "sheet") {
      const char* sheet_name = FindAttribute(attributes, "name");
      const char* id = FindAttribute(attributes, "id");
      sheets_.push_back({DecodeEscapes(sheet_name ? sheet_name : ""), id ? id : ""});
    }
    return true;
  }

  bool date1904() const { return date1904_; }
  std::vector<SheetEntry>& sheets() { return sheets_; }

 private:
  bool date1904_ = false;
  std::vector<SheetEntry> sheets_;
};

class StylesReader : public XmlHandler {
 public:
  bool StartElement(std::string_view name, const char** attributes) override {
    if (name == "cellXfs") {
      in_cell_formats_ = true;
    } else if (name == "numFmt") {
      const char* id = FindAttribute(attributes, "numFmtId");
      const char* code = FindAttribute(attributes, "formatCode");
      int number = 0;
      if (id && code && ParseUnsigned(id, &number)) custom_codes_[number] = code;
    } else if (name == "xf" && in_cell_formats_) {
      const char* id = FindAttribute(attributes, "numFmtId");
      int number = 0;
      if (!id || !ParseUnsigned(id, &number)) number = 0;
      style_format_ids_.push_back(number);
    }
    return true;
  }

  bool EndElement(std::string_view name) override {
    if (name == "cellXfs") in_cell_formats_ = false;
    return true;
  }

  const std::map<int, std::string>& custom_codes() const { return custom_codes_; }
  const std::vector<int>& style_format_ids() const { return style_format_ids_; }

 private:
  bool in_cell_formats_ = false;
  std::map<int, std::string> custom_codes_;
  std::vector<int> style_format_ids_;
};

// Collects the text of <t> elements inside a string item, leaving out phonetic runs (<rPh>).
class StringItemText {
 public:
  void Reset() {
    text_.clear();
    phonetic_depth_ = 0;
    collecting_ = false;
  }
  void Start(std::string_view name) {
    if (name == "rPh") ++phonetic_depth_;
    if (name == "t" && phonetic_depth_ == 0) collecting_ = true;
  }
  void End(std::string_view name) {
    if (name == "rPh" && phonetic_depth_ > 0) --phonetic_depth_;
    if (name == "t") collecting_ = false;
  }
  void Text(std::string_view text) {
    if (collecting_) text_.append(text);
  }
  std::string Take() { return DecodeEscapes(std::move(text_)); }

 private:
  std::string text_;
  int phonetic_depth_ = 0;
  bool collecting_ = false;
};

class SharedStringsReader : public XmlHandler {
 public:
  explicit SharedStringsReader(std::vector<std::string>* strings) : strings_(*strings) {}

  bool StartElement(std::string_view name, const char** attributes) override {
    if (name == "sst") {
      const char* count = FindAttribute(attributes, "uniqueCount");
      size_t expected = 0;
      if (count && ParseUnsigned(count, &expected)) {
        strings_.reserve(std::min<size_t>(expected, size_t{1} << 20));
      }
    } else if (name == "si") {
      in_item_ = true;
      item_.Reset();
    } else if (in_item_) {
      item_.Start(name);
    }
    return true;
  }

  bool EndElement(std::string_view name) override {
    if (name == "si" && in_item_) {
      strings_.push_back(item_.Take());
      in_item_ = false;
    } else if (in_item_) {
      item_.End(name);
    }
    return true;
  }

  bool Text(std::string_view text) override {
    if (in_item_) item_.Text(text);
    return true;
  }

 private:
  std::vector<std::string>& strings_;
  bool in_item_ = false;
  StringItemText item_;
};

// ---------------------------------------------------------------------------------------------
// Cells.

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

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  unsigned yoe = static_cast<unsigned>(y - era * 400);
  unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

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

// What the sheet reader needs from the workbook to show a cell.
struct CellContext {
  const std::vector<std::string>& shared_strings;
  const std::vector<NumberFormat>& formats;
  const std::vector<uint32_t>& style_formats;
  DateSystem date_system;

  const NumberFormat& FormatOf(uint32_t style) const {
    return style < style_formats.size() ? formats[style_formats[style]] : formats[0];
  }
};

// Streams <sheetData> into rows, placing each cell by its reference.
class SheetReader : public XmlHandler {
 public:
  explicit SheetReader(const CellContext& context) : context_(context) {}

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
    const char* r = FindAttribute(attributes, "r");
    cell_row_ = std::max<uint32_t>(row_, 1);
    cell_column_ = next_column_;
    if (r && !ParseCellReference(Trim(r), &cell_column_, &cell_row_)) {
      return Fail("bad cell reference \"" + std::string(r) + "\"");
    }
    if (cell_column_ > kMaxColumns) return Fail("a cell lies beyond column XFD");
    next_column_ = cell_column_ + 1;
    type_ = CellTypeOf(FindAttribute(attributes, "t"));
    const char* s = FindAttribute(attributes, "s");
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
      if (cells_ > kMaxCells) return Fail("the sheet holds too many cells");
      if (row.capacity() == 0)
        row.reserve(std::min(std::max(last_width_, column_index + 1), kRowReserveLimit));
      row.resize(column_index + 1);
      last_width_ = row.size();
    }
    text_bytes_ += text.size();
    if (text_bytes_ > kMaxTextBytes) return Fail("the sheet holds too much text");
    row[column_index] = std::move(text);
    return true;
  }

  const CellContext& context_;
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

struct Workbook::Rep {
  std::unique_ptr<Package> package;
  std::vector<std::string> sheet_names;
  std::vector<std::string> sheet_parts;  // empty where a sheet's part cannot be found
  std::string styles_part;
  std::string shared_strings_part;
  DateSystem date_system = DateSystem::k1900;

  bool cell_data_loaded = false;
  std::vector<std::string> shared_strings;
  std::vector<NumberFormat> formats;    // distinct formats, General first
  std::vector<uint32_t> style_formats;  // cell style index to its entry in formats

  using PackageOpener = std::function<Status(std::unique_ptr<Package>*)>;
  static Status Open(const PackageOpener& open_package, std::unique_ptr<Workbook>* workbook);

  Status Load();
  Status LoadCellData();
};

Status Workbook::Rep::Load() {
  std::vector<Relationship> package_relationships;
  Status status = ReadRelationships(*package, "", &package_relationships);
  if (!status.ok()) return status;
  const Relationship* office_document =
      FindRelationship(package_relationships, "officeDocument", true);
  std::string workbook_part = office_document ? office_document->target : "xl/workbook.xml";
  if (!package->HasPart(workbook_part)) return Status::Error("the archive holds no workbook part");

  WorkbookPartReader workbook_reader;
  status = ParseXmlPart(*package, workbook_part, workbook_reader);
  if (!status.ok()) return status;
  date_system = workbook_reader.date1904() ? DateSystem::k1904 : DateSystem::k1900;

  std::vector<Relationship> relationships;
  status = ReadRelationships(*package, workbook_part, &relationships);
  if (!status.ok()) return status;
  for (SheetEntry& sheet : workbook_reader.sheets()) {
    const Relationship* target = FindRelationship(relationships, sheet.relationship_id, false);
    if (target && target->type == "chartsheet") continue;
    sheet_names.push_back(std::move(sheet.name));
    sheet_parts.push_back(target ? target->target : "");
  }
  auto part_of_type = [&](std::string_view type, std::string_view usual_name) {
    const Relationship* r = FindRelationship(relationships, type, true);
    return r ? r->target : std::string(PartFolder(workbook_part)) + std::string(usual_name);
  };
  styles_part = part_of_type("styles", "styles.xml");
  shared_strings_part = part_of_type("sharedStrings", "sharedStrings.xml");
  return Status::OK();
}

Status Workbook::Rep::LoadCellData() {
  if (cell_data_loaded) return Status::OK();
  std::vector<std::string> strings;
  if (package->HasPart(shared_strings_part)) {
    SharedStringsReader reader(&strings);
    Status status = ParseXmlPart(*package, shared_strings_part, reader);
    if (!status.ok()) return status;
  }
  StylesReader styles;
  if (package->HasPart(styles_part)) {
    Status status = ParseXmlPart(*package, styles_part, styles);
    if (!status.ok()) return status;
  }
  formats.assign(1, NumberFormat());
  std::map<int, uint32_t> compiled{{0, 0}};
  style_formats.clear();
  for (int id : styles.style_format_ids()) {
    auto [entry, added] = compiled.emplace(id, static_cast<uint32_t>(formats.size()));
    if (added) {
      auto custom = styles.custom_codes().find(id);
      std::string_view code =
          custom != styles.custom_codes().end() ? custom->second : BuiltinNumberFormat(id);
      formats.emplace_back(code.empty() ? "General" : code);
    }
    style_formats.push_back(entry->second);
  }
  // A custom code may redefine id 0.
  auto custom_general = styles.custom_codes().find(0);
  if (custom_general != styles.custom_codes().end())
    formats[0] = NumberFormat(custom_general->second);
  shared_strings = std::move(strings);
  cell_data_loaded = true;
  return Status::OK();
}

Status Workbook::Rep::Open(const PackageOpener& open_package, std::unique_ptr<Workbook>* workbook) {
  try {
    auto rep = std::make_unique<Rep>();
    Status status = open_package(&rep->package);
    if (status.ok()) status = rep->Load();
    if (!status.ok()) return status;
    workbook->reset(new Workbook(std::move(rep)));
    return Status::OK();
  } catch (const std::exception& e) {
    return Status::Error(std::string("opening the workbook: ") + e.what());
  }
}

Workbook::Workbook(std::unique_ptr<Rep> rep) : rep_(std::move(rep)) {}

Workbook::~Workbook() = default;

Status Workbook::OpenFromMemory(std::string_view bytes, std::unique_ptr<Workbook>* workbook) {
  return Rep::Open(
      [bytes](std::unique_ptr<Package>* package) {
        return Package::OpenFromMemory(bytes, kByteBudget, package);
      },
      workbook);
}

Status Workbook::OpenFromFile(int fd, std::unique_ptr<Workbook>* workbook) {
  return Rep::Open(
      [fd](std::unique_ptr<Package>* package) {
        return Package::OpenFromFile(fd, kByteBudget, package);
      },
      workbook);
}

const std::vector<std::string>& Workbook::SheetNames() const { return rep_->sheet_names; }

Status Workbook::ReadRows(std::string_view sheet_name, Rows* rows) {
  auto sheet = std::find(rep_->sheet_names.begin(), rep_->sheet_names.end(), sheet_name);
  if (sheet == rep_->sheet_names.end()) {
    return Status::Error("no sheet named \"" + std::string(sheet_name) + "\"");
  }
  const std::string& part = rep_->sheet_parts[sheet - rep_->sheet_names.begin()];
  if (part.empty() || !rep_->package->HasPart(part)) {
    return Status::Error("the part of sheet \"" + std::string(sheet_name) + "\" is missing");
  }
  try {
    Status status = rep_->LoadCellData();
    if (!status.ok()) return status;
    CellContext context{rep_->shared_strings, rep_->formats, rep_->style_formats,
                        rep_->date_system};
    SheetReader reader(context);
    status = ParseXmlPart(*rep_->package, part, reader);
    if (!status.ok()) return status;
    *rows = reader.TakeRows();
    return Status::OK();
  } catch (const std::exception& e) {
    return Status::Error(std::string("reading the sheet: ") + e.what());
  }
}

}  // namespace spreadsheet
