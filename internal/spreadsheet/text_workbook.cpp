#include "internal/spreadsheet/text_workbook.h"

#include <zip.h>

#include <list>
#include <utility>

namespace spreadsheet {
namespace {

constexpr std::string_view kMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr std::string_view kPackageRels =
    "http://schemas.openxmlformats.org/package/2006/relationships";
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
  auto is_hex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  auto escape = [&out](unsigned code) {
    constexpr char kHex[] = "0123456789ABCDEF";
    out += "_x";
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(code >> shift) & 15]);
    out.push_back('_');
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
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
      escape(static_cast<unsigned char>(text[i + 2]) == 0xBE ? 0xFFFE : 0xFFFF);
      i += 2;
    } else if (c == '_' && i + 6 < text.size() && text[i + 1] == 'x' && is_hex(text[i + 2]) &&
               is_hex(text[i + 3]) && is_hex(text[i + 4]) && is_hex(text[i + 5]) &&
               text[i + 6] == '_') {
      escape('_');
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

// Column letters: 0 is A, 25 is Z, 26 is AA.
std::string ColumnName(std::size_t index) {
  std::string name;
  for (std::size_t n = index + 1; n > 0; n = (n - 1) / 26) {
    name.insert(name.begin(), static_cast<char>('A' + (n - 1) % 26));
  }
  return name;
}

}  // namespace

TextWorkbook::TextWorkbook() {
  sheet_ = std::string(kXmlHead) + "<worksheet xmlns=\"" + std::string(kMain) +
           "\"><sheetViews><sheetView workbookViewId=\"0\"><pane ySplit=\"1\" topLeftCell=\"A2\" "
           "activePane=\"bottomLeft\" state=\"frozen\"/></sheetView></sheetViews><sheetData>";
}

void TextWorkbook::AddRow(const std::vector<std::string>& cells) {
  const std::string row = std::to_string(++rows_);
  const char* style = rows_ == 1 ? "2" : "1";
  sheet_ += "<row r=\"" + row + "\">";
  for (std::size_t c = 0; c < cells.size(); ++c) {
    if (cells[c].empty()) continue;
    sheet_ += "<c r=\"" + ColumnName(c) + row + "\" s=\"" + style +
              "\" t=\"inlineStr\"><is><t xml:space=\"preserve\">";
    AppendEscaped(cells[c], sheet_);
    sheet_ += "</t></is></c>";
  }
  sheet_ += "</row>";
}

Status TextWorkbook::Finish(std::string_view sheet_name, std::string* bytes) {
  sheet_ += "</sheetData></worksheet>";
  const std::string head(kXmlHead);
  const std::string main(kMain);
  const std::string doc(kDocRels);
  const std::string content(kContent);
  std::string escaped_name;
  AppendEscaped(sheet_name, escaped_name);
  // Stable while libzip reads them, at zip_close.
  std::list<std::pair<std::string, std::string>> parts;
  parts.emplace_back(
      "[Content_Types].xml",
      head +
          "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
          "<Default Extension=\"rels\" "
          "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
          "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
          "<Override PartName=\"/xl/workbook.xml\" ContentType=\"" +
          content +
          ".sheet.main+xml\"/><Override PartName=\"/xl/worksheets/sheet1.xml\" ContentType=\"" +
          content + ".worksheet+xml\"/><Override PartName=\"/xl/styles.xml\" ContentType=\"" +
          content + ".styles+xml\"/></Types>");
  parts.emplace_back("_rels/.rels",
                     head + "<Relationships xmlns=\"" + std::string(kPackageRels) +
                         "\"><Relationship Id=\"rId1\" Type=\"" + doc +
                         "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>");
  parts.emplace_back("xl/workbook.xml", head + "<workbook xmlns=\"" + main + "\" xmlns:r=\"" + doc +
                                            "\"><sheets><sheet name=\"" + escaped_name +
                                            "\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>");
  parts.emplace_back(
      "xl/_rels/workbook.xml.rels",
      head + "<Relationships xmlns=\"" + std::string(kPackageRels) +
          "\"><Relationship Id=\"rId1\" Type=\"" + doc +
          "/worksheet\" Target=\"worksheets/sheet1.xml\"/><Relationship Id=\"rId2\" Type=\"" + doc +
          "/styles\" Target=\"styles.xml\"/></Relationships>");
  parts.emplace_back("xl/styles.xml", head + "<styleSheet xmlns=\"" + main + "\">" +
                                          std::string(kStyles) + "</styleSheet>");
  parts.emplace_back("xl/worksheets/sheet1.xml", std::move(sheet_));

  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (source == nullptr) {
    Status failed = Status::IoError(zip_error_strerror(&error));
    zip_error_fini(&error);
    return failed;
  }
  zip_source_keep(source);
  zip_t* archive = zip_open_from_source(source, ZIP_TRUNCATE, &error);
  if (archive == nullptr) {
    Status failed = Status::IoError(zip_error_strerror(&error));
    zip_source_free(source);
    zip_error_fini(&error);
    return failed;
  }
  bool added = true;
  for (const auto& [name, text] : parts) {
    zip_source_t* data = zip_source_buffer(archive, text.data(), text.size(), 0);
    // A refused entry leaves its source with the caller.
    if (data == nullptr || zip_file_add(archive, name.c_str(), data, ZIP_FL_ENC_UTF_8) < 0) {
      if (data != nullptr) zip_source_free(data);
      added = false;
      break;
    }
  }
  Status result = Status::OK();
  if (!added || zip_close(archive) != 0) {
    result = Status::IoError(zip_strerror(archive));
    zip_discard(archive);
  } else if (zip_source_open(source) == 0) {
    bytes->clear();
    char buffer[1 << 16];
    zip_int64_t read = 0;
    while ((read = zip_source_read(source, buffer, sizeof buffer)) > 0) {
      bytes->append(buffer, static_cast<std::size_t>(read));
    }
    zip_source_close(source);
  } else {
    result = Status::IoError("unable to read the archive made");
  }
  zip_source_free(source);
  zip_error_fini(&error);
  return result;
}

}  // namespace spreadsheet
