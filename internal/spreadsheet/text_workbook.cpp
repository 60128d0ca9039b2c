/*
 * Builds an XLSX archive front to back while its rows arrive. The constructor writes the five
 * fixed parts and leaves the sheet's entry open as the last one, so rows can be added without
 * going back. Row markup gathers in sheet_, Flush pushes it through the archive writer into
 * ready_, and TakeBytes hands ready_ to the caller between rows. The first failure stays in
 * status_, and AddRow and Finish then return it without writing more. Finish closes the markup and
 * the archive, so it comes last.
 */
#include "internal/spreadsheet/text_workbook.h"

#include <utility>

namespace spreadsheet {
namespace {

constexpr std::string_view kMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr std::string_view kPackageRels =
    "http://schemas.openxmlformats.org/package/2006/relationships";
// Serves both as the namespace of the r: prefix in workbook.xml and as the stem of the
// relationship types, completed by "/officeDocument", "/worksheet" or "/styles".
constexpr std::string_view kDocRels =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr std::string_view kXmlHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr std::string_view kContent = "application/vnd.openxmlformats-officedocument.spreadsheetml";

// Style 1 is the text format "@", style 2 the same in bold for the header row.
constexpr std::string_view kStyles =
    "<fonts count=\"2\"><font><sz val=\"11\"/><name val=\"Calibri\"/></font>"
    "<font><b/><sz val=\"11\"/><name val=\"Calibri\"/></font></fonts>"
    "<fills count=\"2\"><fill><patternFill patternType=\"none\"/></fill>"
    "<fill><patternFill patternType=\"gray125\"/></fill></fills>"
    "<borders count=\"1\"><border><left/><right/><top/><bottom/><diagonal/></border></borders>"
    "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/>"
    "</cellStyleXfs><cellXfs count=\"3\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" "
    "borderId=\"0\" xfId=\"0\"/><xf numFmtId=\"49\" fontId=\"0\" fillId=\"0\" borderId=\"0\" "
    "xfId=\"0\" applyNumberFormat=\"1\"/><xf numFmtId=\"49\" fontId=\"1\" fillId=\"0\" "
    "borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\" applyFont=\"1\"/></cellXfs>";

// Appends text escaped for XML: markup characters, the characters XML cannot carry (as the
// format's _xHHHH_ escapes), the carriage return a reader would turn into a line feed, and an
// underscore that would otherwise read as the start of such an escape.
void AppendEscaped(std::string_view text, std::string& out) {
  // Both letter cases count, so text holding "_x000d_" is protected just as "_x000D_" is.
  auto is_hex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  // Writes four hex digits, highest first: 0x0D becomes "_x000D_".
  auto escape = [&out](unsigned code) {
    constexpr char kHex[] = "0123456789ABCDEF";
    out += "_x";
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(code >> shift) & 15]);
    out.push_back('_');
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, because where char is signed the bytes of a multi-byte UTF-8 character would be
    // negative and pass the test for control characters below.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else if (c == '\r' || (c < 0x20 && c != '\t' && c != '\n')) {
      escape(c);
    } else if (c == 0xEF && i + 2 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) == 0xBF &&
               (static_cast<unsigned char>(text[i + 2]) == 0xBE ||
                static_cast<unsigned char>(text[i + 2]) == 0xBF)) {
      // U+FFFE and U+FFFF arrive as the UTF-8 bytes EF BF BE and EF BF BF; the three bytes become
      // one escape, and the loop skips the two it has already looked at.
      escape(static_cast<unsigned char>(text[i + 2]) == 0xBE ? 0xFFFE : 0xFFFF);
      i += 2;
    } else if (c == '_' && i + 6 < text.size() && text[i + 1] == 'x' && is_hex(text[i + 2]) &&
               is_hex(text[i + 3]) && is_hex(text[i + 4]) && is_hex(text[i + 5]) &&
               text[i + 6] == '_') {
      // Only the underscore is replaced: "_x0041_" becomes "_x005F_x0041_", which decodes to the
      // original text. The closing underscore is tested in its own turn, as it may start another
      // escape.
      escape('_');
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

// Column letters: 0 is A, 25 is Z, 26 is AA.
std::string ColumnName(std::size_t index) {
  std::string name;
  // There is no zero digit in column letters, hence the n - 1 in both steps. Index 27 gives n =
  // 28: 27 % 26 is B, then n = 27 / 26 = 1 gives A in front, so "AB".
  for (std::size_t n = index + 1; n > 0; n = (n - 1) / 26) {
    name.insert(name.begin(), static_cast<char>('A' + (n - 1) % 26));
  }
  return name;
}

// The sheet's markup is deflated this much at a time.
constexpr std::size_t kSheetStep = 64 * 1024;

}  // namespace

// A constructor cannot return a Status, so a failure here is kept in status_ and surfaces at the
// first AddRow or Finish.
TextWorkbook::TextWorkbook(std::string_view sheet_name) {
  const std::string head(kXmlHead);
  const std::string main(kMain);
  const std::string doc(kDocRels);
  const std::string content(kContent);
  std::string escaped_name;
  AppendEscaped(sheet_name, escaped_name);
  // The parts refer to each other by path and id: _rels/.rels leads to xl/workbook.xml, whose
  // r:id="rId1" is looked up in xl/_rels/workbook.xml.rels to find the sheet. Change a name or id
  // in one place and its counterparts must follow. Ids count per .rels file, so rId1 occurs in
  // both.
  const std::pair<std::string_view, std::string> parts[] = {
      {"[Content_Types].xml",
       head +
           "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
           "<Default Extension=\"rels\" "
           "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
           "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
           "<Override PartName=\"/xl/workbook.xml\" ContentType=\"" +
           content +
           ".sheet.main+xml\"/><Override PartName=\"/xl/worksheets/sheet1.xml\" ContentType=\"" +
           content + ".worksheet+xml\"/><Override PartName=\"/xl/styles.xml\" ContentType=\"" +
           content + ".styles+xml\"/></Types>"},
      {"_rels/.rels", head + "<Relationships xmlns=\"" + std::string(kPackageRels) +
                          "\"><Relationship Id=\"rId1\" Type=\"" + doc +
                          "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>"},
      {"xl/workbook.xml", head + "<workbook xmlns=\"" + main + "\" xmlns:r=\"" + doc +
                              "\"><sheets><sheet name=\"" + escaped_name +
                              "\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"},
      {"xl/_rels/workbook.xml.rels",
       head + "<Relationships xmlns=\"" + std::string(kPackageRels) +
           "\"><Relationship Id=\"rId1\" Type=\"" + doc +
           "/worksheet\" Target=\"worksheets/sheet1.xml\"/><Relationship Id=\"rId2\" Type=\"" +
           doc + "/styles\" Target=\"styles.xml\"/></Relationships>"},
      {"xl/styles.xml",
       head + "<styleSheet xmlns=\"" + main + "\">" + std::string(kStyles) + "</styleSheet>"},
  };
  for (const auto& [name, text] : parts) {
    status_ = archive_.BeginEntry(name, &ready_);
    if (status_.ok()) status_ = archive_.Write(text, &ready_);
    if (!status_.ok()) return;
  }
  status_ = archive_.BeginEntry("xl/worksheets/sheet1.xml", &ready_);
  // Only gathered here; it is deflated together with the first rows. The pane freezes one row, the
  // same one AddRow gives the header style.
  sheet_ = head + "<worksheet xmlns=\"" + main +
           "\"><sheetViews><sheetView workbookViewId=\"0\"><pane ySplit=\"1\" topLeftCell=\"A2\" "
           "activePane=\"bottomLeft\" state=\"frozen\"/></sheetView></sheetViews><sheetData>";
}

Status TextWorkbook::AddRow(const std::vector<std::string>& cells) {
  if (!status_.ok()) return status_;
  const std::string row = std::to_string(++rows_);
  // An index into cellXfs of kStyles, where 0 is the unused default.
  const char* style = rows_ == 1 ? "2" : "1";
  sheet_ += "<row r=\"" + row + "\">";
  for (std::size_t c = 0; c < cells.size(); ++c) {
    // The column comes from c, not from a count of written cells, so the cells after a gap keep
    // their place: {"", "x"} writes only B1.
    if (cells[c].empty()) continue;
    sheet_ += "<c r=\"" + ColumnName(c) + row + "\" s=\"" + style +
              "\" t=\"inlineStr\"><is><t xml:space=\"preserve\">";
    AppendEscaped(cells[c], sheet_);
    sheet_ += "</t></is></c>";
  }
  sheet_ += "</row>";
  // OK may mean that the row is merely gathered; a failure to deflate it shows in a later AddRow
  // or in Finish.
  return sheet_.size() >= kSheetStep ? Flush() : Status::OK();
}

Status TextWorkbook::Flush() {
  status_ = archive_.Write(sheet_, &ready_);
  sheet_.clear();
  return status_;
}

void TextWorkbook::TakeBytes(std::string* out) {
  out->append(ready_);
  ready_.clear();
}

Status TextWorkbook::Finish(std::string* out) {
  if (!status_.ok()) return status_;
  sheet_ += "</sheetData></worksheet>";
  // The sheet's closing tags must be in the archive before it is ended. On failure *out is left
  // untouched.
  if (Flush().ok()) status_ = archive_.Finish(&ready_);
  if (!status_.ok()) return status_;
  TakeBytes(out);
  return Status::OK();
}

}  // namespace spreadsheet
