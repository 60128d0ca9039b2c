#include "internal/spreadsheet/text_workbook.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/spreadsheet/package.h"
#include "internal/spreadsheet/workbook.h"

namespace spreadsheet {
namespace {

// The workbook of rows, its bytes taken after every row as a reply being sent takes them.
std::string Written(std::string_view sheet, const Rows& rows) {
  TextWorkbook workbook(sheet);
  std::string bytes;
  for (const Row& row : rows) {
    EXPECT_TRUE(workbook.AddRow(row).ok());
    workbook.TakeBytes(&bytes);
  }
  EXPECT_TRUE(workbook.Finish(&bytes).ok());
  return bytes;
}

// Rows as the reader gives them back: without the empty cells at the end of a row.
Rows AsRead(Rows rows) {
  for (Row& row : rows) {
    while (!row.empty() && row.back().empty()) row.pop_back();
  }
  return rows;
}

TEST(TextWorkbookTest, OurReaderReadsEveryTextBackAsWritten) {
  Rows rows = {
      {"名称", "说明", "", "备注"},
      {"张三商贸", "=1+2", "", "+86 20"},
      {"-1", "@王", "2.0", "0012"},
      {"=HYPERLINK(\"http://evil\",\"click\")", "a\tb\nc\r\nd", "", ""},
      {"\x01\x1f\x7f", "_x0041_ stays", "\xEF\xBF\xBE\xEF\xBF\xBF", " blank "},
      {"<&>\"'", "", "", std::string(32000, 'L') + "末"},
      {},
      {"", "", "last"},
  };
  // Enough rows that the sheet is deflated in many steps.
  for (int i = 0; i < 3000; ++i) rows.push_back({"客户 " + std::to_string(i), "", "=A1"});
  const std::string bytes = Written("客户 & 跟进", rows);
  std::unique_ptr<Workbook> workbook;
  ASSERT_TRUE(Workbook::OpenFromMemory(bytes, &workbook).ok());
  EXPECT_EQ(workbook->SheetNames(), std::vector<std::string>{"客户 & 跟进"});
  Rows read;
  ASSERT_TRUE(workbook->ReadRows("客户 & 跟进", &read).ok());
  EXPECT_EQ(read, AsRead(rows));
}

TEST(TextWorkbookTest, HoldsThePartsOfASpreadsheetPackage) {
  const std::string bytes = Written("S", {{"a"}});
  std::unique_ptr<Package> package;
  ASSERT_TRUE(Package::OpenFromMemory(bytes, 1 << 20, &package).ok());
  for (const char* part :
       {"[Content_Types].xml", "_rels/.rels", "xl/workbook.xml", "xl/_rels/workbook.xml.rels",
        "xl/styles.xml", "xl/worksheets/sheet1.xml"}) {
    EXPECT_TRUE(package->HasPart(part)) << part;
  }
  std::string sheet;
  ASSERT_TRUE(package
                  ->ReadPart("xl/worksheets/sheet1.xml",
                             [&](std::string_view chunk) {
                               sheet += chunk;
                               return Status::OK();
                             })
                  .ok());
  // Inline strings, in the header row's bold style, the first row frozen.
  EXPECT_NE(sheet.find("<c r=\"A1\" s=\"2\" t=\"inlineStr\"><is><t xml:space=\"preserve\">a</t>"),
            std::string::npos)
      << sheet;
  EXPECT_NE(sheet.find("state=\"frozen\""), std::string::npos);
}

}  // namespace
}  // namespace spreadsheet
