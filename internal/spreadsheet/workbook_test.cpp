/*
 * Checks the workbook reader against fixture files and against small workbooks put together in
 * memory. The fixture tests run once for every .xlsx file found, comparing the first sheet with a
 * JSON companion and a read from memory with a read through a descriptor. The hand-made tests
 * build an archive, open it through a helper that keeps the bytes beside the workbook reading from
 * them, and compare the rows handed back with literal ones. Failure cases check that opening
 * yields no workbook, or that a failed read leaves the caller's rows untouched.
 */
#include "internal/spreadsheet/workbook.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

// Header-only Boost.JSON, for reading the fixtures' expected rows; only this file includes it.
#include <boost/json/src.hpp>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "internal/spreadsheet/test_archive.h"

namespace spreadsheet {
namespace {

namespace fs = std::filesystem;

const fs::path kFixtures = fs::path(FIXTURES_DIR) / "xlsx";

// Binary mode keeps the zip bytes exact on every platform. A file that can't be opened gives an
// empty string and no error here, so a missing JSON companion shows up as a parse exception in the
// test that asked for it.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// Lists file names, extension included, and these become the test parameters. With the error_code
// overload a directory that can't be opened gives an empty list instead of an exception; the
// AreThere test turns that into a failure.
std::vector<std::string> WorkbookFixtures() {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(kFixtures, error)) {
    std::string extension = entry.path().extension().string();
    // Lower-casing lets Book.XLSX count as well. The cast to unsigned char is needed because
    // tolower is undefined for negative char values, which bytes outside ASCII can be.
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (extension == ".xlsx") names.push_back(entry.path().filename().string());
  }
  // Directory order is unspecified; sorting keeps the order of the tests the same from run to run.
  std::sort(names.begin(), names.end());
  return names;
}

// Expects an array of rows, each an array of strings. Any other kind of value makes as_array or
// as_string throw, so a badly written expectation fails its test instead of being read as empty.
Rows RowsFromJson(const boost::json::array& rows) {
  Rows out;
  for (const auto& row : rows) {
    Row& texts = out.emplace_back();
    for (const auto& text : row.as_array()) texts.emplace_back(text.as_string());
  }
  return out;
}

// The parameter is a fixture's file name without its directory. Companion files sit in the same
// directory and share the stem: a.xlsx goes with a.expected.json and, where some cells are left
// unjudged, a.ambiguous.json.
class WorkbookFixtureTest : public testing::TestWithParam<std::string> {
 protected:
  fs::path Path() const { return kFixtures / GetParam(); }
  fs::path Companion(const char* suffix) const {
    return kFixtures / (Path().stem().string() + suffix);
  }
};

// The expectation is either an array of rows to match or an object whose "error" text names the
// stage at which the workbook must fail.
TEST_P(WorkbookFixtureTest, ReadsTheRowsLibreOfficeShows) {
  std::string bytes = ReadFile(Path());
  boost::json::value expected = boost::json::parse(ReadFile(Companion(".expected.json")));
  // Row and column pairs, both counted from 0, whose text is not compared. The number of rows and
  // the width of each row are still checked for them, so an entry excuses what a cell shows but
  // not where the row ends.
  std::set<std::pair<size_t, size_t>> unjudged;
  if (fs::exists(Companion(".ambiguous.json"))) {
    boost::json::value cells = boost::json::parse(ReadFile(Companion(".ambiguous.json")));
    for (const auto& cell : cells.as_array()) {
      unjudged.emplace(cell.as_array()[0].to_number<size_t>(),
                       cell.as_array()[1].to_number<size_t>());
    }
  }

  std::unique_ptr<Workbook> workbook;
  Status opened = Workbook::OpenFromMemory(bytes, &workbook);
  // An object stands for a failure. One text means that opening fails and another that opening
  // succeeds with no sheet names; any other text means that the workbook opens and lists a sheet
  // but reading the first one fails.
  if (expected.is_object()) {
    std::string_view error = expected.as_object().at("error").as_string();
    if (error == "Unable to open Excel file") {
      EXPECT_FALSE(opened.ok());
    } else if (error == "No sheets found in Excel file") {
      ASSERT_TRUE(opened.ok()) << opened.message();
      EXPECT_TRUE(workbook->SheetNames().empty());
    } else {
      ASSERT_TRUE(opened.ok()) << opened.message();
      ASSERT_FALSE(workbook->SheetNames().empty());
      Rows rows;
      EXPECT_FALSE(workbook->ReadRows(workbook->SheetNames().front(), &rows).ok());
    }
    return;
  }

  ASSERT_TRUE(opened.ok()) << opened.message();
  ASSERT_FALSE(workbook->SheetNames().empty());
  Rows rows;
  Status read = workbook->ReadRows(workbook->SheetNames().front(), &rows);
  ASSERT_TRUE(read.ok()) << read.message();
  Rows want = RowsFromJson(expected.as_array());
  // The sizes are fatal checks because the loops below index rows by the expected counts, and a
  // shorter result would be read past its end.
  ASSERT_EQ(rows.size(), want.size());
  for (size_t r = 0; r < want.size(); ++r) {
    ASSERT_EQ(rows[r].size(), want[r].size()) << "row " << r;
    for (size_t c = 0; c < want[r].size(); ++c) {
      if (unjudged.count({r, c})) continue;
      EXPECT_EQ(rows[r][c], want[r][c]) << "row " << r << ", column " << c;
    }
  }
}

// Both ways of opening must agree on success, sheet names, read status and rows. Fixtures that are
// meant to fail take part too: for them the test asks that both ways refuse the file.
TEST_P(WorkbookFixtureTest, ReadsTheSameFromAnOpenFile) {
  std::string bytes = ReadFile(Path());
  std::unique_ptr<Workbook> from_memory;
  bool memory_opened = Workbook::OpenFromMemory(bytes, &from_memory).ok();

  int fd = open(Path().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  {
    // The inner scope destroys this workbook before the descriptor is checked, so the checks after
    // it also cover a destructor that closes the caller's descriptor by mistake.
    std::unique_ptr<Workbook> from_file;
    ASSERT_EQ(Workbook::OpenFromFile(fd, &from_file).ok(), memory_opened);
    // front() on an empty list of names is undefined, so workbooks without sheets stop at the
    // comparison of the open results.
    if (memory_opened && !from_memory->SheetNames().empty()) {
      EXPECT_EQ(from_file->SheetNames(), from_memory->SheetNames());
      Rows file_rows, memory_rows;
      EXPECT_EQ(from_file->ReadRows(from_file->SheetNames().front(), &file_rows).ok(),
                from_memory->ReadRows(from_memory->SheetNames().front(), &memory_rows).ok());
      // Holds for failed reads too, since a failure leaves both lists as they began, empty.
      EXPECT_EQ(file_rows, memory_rows);
    }
  }
  // The descriptor is still the caller's to use and close.
  EXPECT_NE(fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(close(fd), 0);
}

// GoogleTest accepts letters, digits and underscores in parameter names, so a-b.xlsx becomes
// a_b_xlsx. Names must also be unique, which means two fixtures may not differ merely in
// punctuation.
std::string FixtureTestName(const testing::TestParamInfo<std::string>& info) {
  std::string name;
  for (char c : info.param) name.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
  return name;
}

// Each .xlsx file added to the directory becomes a parameter of both tests above without a change
// here, but it needs its .expected.json companion for the first of them.
INSTANTIATE_TEST_SUITE_P(Fixtures, WorkbookFixtureTest, testing::ValuesIn(WorkbookFixtures()),
                         FixtureTestName);

// With no fixtures found there would be no parameterised tests to fail, so this floor catches a
// wrong path or lost files.
TEST(WorkbookFixtures, AreThere) { EXPECT_GE(WorkbookFixtures().size(), 13u); }

// ---------------------------------------------------------------------------------------------
// Hand-made workbooks.

struct Opened {
  std::string bytes;  // outlives the workbook
  // Declared after bytes so that it is destroyed first: members are destroyed in reverse order,
  // and the workbook reads from those bytes for as long as it lives.
  std::unique_ptr<Workbook> workbook;
};

// Opens on the string stored in the result, not on a temporary, because the workbook refers to it
// later. ASSERT macros can't be used in a function that returns a value, so a failure is recorded
// and the caller must check workbook for null.
Opened Open(const TestArchive& archive) {
  Opened opened{archive.Bytes(), nullptr};
  Status status = Workbook::OpenFromMemory(opened.bytes, &opened.workbook);
  EXPECT_TRUE(status.ok()) << status.message();
  return opened;
}

// Returns empty rows when anything fails, but records the failure first, so a test that expects an
// empty sheet can't pass by accident.
Rows ReadFirstSheet(const TestArchive& archive) {
  Opened opened = Open(archive);
  Rows rows;
  if (!opened.workbook || opened.workbook->SheetNames().empty()) {
    ADD_FAILURE() << "no sheet";
    return rows;
  }
  Status status = opened.workbook->ReadRows(opened.workbook->SheetNames().front(), &rows);
  EXPECT_TRUE(status.ok()) << status.message();
  return rows;
}

// Row 2 lists C2 before A2, and the texts still come out by column. Cells without a reference
// follow the previous cell, or start at column A, and the row without a number follows row 4 as
// row 5. There the lower-case b5 is column B and the next cell is C. Rows 7 and 8 hold only styles
// and an empty value, so the result ends at row 5.
TEST(WorkbookRows, PlacesCellsByReferenceOrAfterThePreviousOne) {
  Rows rows = ReadFirstSheet(OneSheetWorkbook(
      R"(<row r="2"><c r="C2" t="inlineStr"><is><t>c2</t></is></c><c r="A2"><v>1</v></c></row>)"
      R"(<row r="4"><c t="inlineStr"><is><t>a4</t></is></c><c><v>2</v></c></row>)"
      R"(<row><c r="b5"><v>5</v></c><c><v>6</v></c></row>)"
      R"(<row r="7"><c r="A7" s="1"/><c r="B7" s="1"><v></v></c></row>)"
      R"(<row r="8" s="1" customFormat="1"/>)"));
  EXPECT_EQ(rows, (Rows{{}, {"1", "", "c2"}, {}, {"a4", "2"}, {"", "5", "6"}}));
}

// C1 widens its row to three although its formula shows nothing, and B2 counts although no result
// is stored for it. D2 is only styled, so row 2 stays two wide.
TEST(WorkbookRows, FormulaCellsHoldAValueEvenWhenTheyShowNothing) {
  Rows rows = ReadFirstSheet(OneSheetWorkbook(
      R"(<row r="1"><c r="A1"><v>1</v></c><c r="C1" t="str"><f>""</f><v></v></c></row>)"
      R"(<row r="2"><c r="B2"><f>NOW()</f></c><c r="D2" s="1"/></row>)"
      R"(<row r="3"><c r="A3" t="e"><f>1/0</f><v>#DIV/0!</v></c></row>)"));
  EXPECT_EQ(rows, (Rows{{"1", "", ""}, {"", ""}, {"#DIV/0!"}}));
}

TEST(WorkbookRows, ShowsEveryKindOfValue) {
  // By index: 1 joins its rich text runs and leaves out the phonetic reading; 2 decodes _x000D_ to
  // a carriage return; 3 escapes the underscore itself, so the code stays as literal text; 4 joins
  // two surrogates into one character; 5 is empty; 6 keeps its blanks.
  std::string strings = R"(<si><t>plain</t></si>)"
                        R"(<si><r><t>rich </t></r><r><rPr><b/></rPr><t>text</t></r>)"
                        R"(<rPh sb="0" eb="1"><t>ふりがな</t></rPh><phoneticPr fontId="1"/></si>)"
                        R"(<si><t>line_x000D_break</t></si><si><t>_x005F_x000D_</t></si>)"
                        R"(<si><t>_xD83D__xDE00_</t></si><si><t/></si>)"
                        R"(<si><t xml:space="preserve">  blanks  </t></si>)";
  Rows rows = ReadFirstSheet(OneSheetWorkbook(
      R"(<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c>)"
      R"(<c r="C1" t="s"><v>2</v></c><c r="D1" t="s"><v>3</v></c><c r="E1" t="s"><v>4</v></c>)"
      R"(<c r="F1" t="s"><v>5</v></c><c r="G1" t="s"><v>6</v></c><c r="H1" t="s"><v>5</v></c></row>)"
      R"(<row r="2"><c r="A2" t="b"><v>1</v></c><c r="B2" t="b"><v>0</v></c>)"
      R"(<c r="C2" t="e"><v>#N/A</v></c><c r="D2" t="str"><v>formula</v></c>)"
      R"(<c r="E2" t="d"><v>2024-05-01T09:30:00</v></c><c r="F2" t="d"><v>2024-05-01</v></c>)"
      R"(<c r="G2" t="inlineStr"><v>in v</v></c><c r="H2"><v>4.40300199001011E+017</v></c>)"
      R"(<c r="I2"><v>not a number</v></c></row>)",
      "", strings));
  // The first row has seven texts for eight cells. F1 and H1 both point at the empty string: F1
  // gives an empty text because G1 follows it, while H1 is last, holds no value and so adds no
  // width. In the second row an ISO date loses its T, the exponent E+017 shows as E+17, and a
  // value that isn't a number is shown as it stands.
  EXPECT_EQ(rows, (Rows{{"plain", "rich text", "line\rbreak", "_x000D_", "😀", "", "  blanks  "},
                        {"TRUE", "FALSE", "#N/A", "formula", "2024-05-01 09:30:00", "2024-05-01",
                         "in v", "4.40300199001011E+17", "not a number"}}));
}

// 3 << 20 is 3,145,728 characters, longer than the start tag of about two million that a test
// below expects to be refused, so the bound on tags must not apply to text. Inline text and a
// stored formula result are both covered.
TEST(WorkbookRows, ReadsTextFarLongerThanAnyTag) {
  std::string text(3 << 20, 'x');
  Rows rows = ReadFirstSheet(OneSheetWorkbook("<row><c t=\"inlineStr\"><is><t>" + text +
                                              "</t></is></c><c t=\"str\"><f>A1</f><v>" + text +
                                              "</v></c></row>"));
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_EQ(rows[0].size(), 2u);
  EXPECT_EQ(rows[0][0], text);
  EXPECT_EQ(rows[0][1], text);
}

// A cell's s is a position in cellXfs, not a format id: s="3" picks the fourth entry, id 9, and
// 0.35 shows as 35%. The cellStyleXfs entry must not be counted, or every position would shift by
// one. Undeclared id 999 and position 77, past the seven entries, both fall back to the plain
// number. H1 is text, so its 0.00 format leaves 3.1 alone.
TEST(WorkbookRows, AppliesTheNumberFormatOfEachCellStyle) {
  std::string styles =
      R"(<numFmts count="2"><numFmt numFmtId="164" formatCode="0.00"/>)"
      R"(<numFmt numFmtId="165" formatCode="&quot;¥&quot;#,##0.00"/></numFmts>)"
      R"(<cellStyleXfs count="1"><xf numFmtId="10"/></cellStyleXfs>)"
      R"(<cellXfs count="7"><xf numFmtId="0"/><xf numFmtId="164"/><xf numFmtId="14"/>)"
      R"(<xf numFmtId="9"/><xf numFmtId="49"/><xf numFmtId="999"/><xf numFmtId="165"/>)"
      R"(</cellXfs>)";
  Rows rows = ReadFirstSheet(OneSheetWorkbook(
      R"(<row r="1"><c r="A1" s="1"><v>3.1</v></c><c r="B1" s="2"><v>45413</v></c>)"
      R"(<c r="C1" s="3"><v>0.35</v></c><c r="D1" s="4"><v>518000</v></c>)"
      R"(<c r="E1" s="5"><v>2.5</v></c><c r="F1" s="77"><v>1.5</v></c>)"
      R"(<c r="G1" s="6"><v>1234.5</v></c><c r="H1" s="1" t="inlineStr"><is><t>3.1</t></is></c>)"
      R"(</row>)",
      styles));
  EXPECT_EQ(rows, (Rows{{"3.10", "5/1/2024", "35%", "518000", "2.5", "1.5", "¥1,234.50", "3.1"}}));
}

TEST(WorkbookRows, ShowsFormatIdZeroAndEmptyCodesAsGeneral) {
  // As ClosedXML and node-xlsx-stream declare them: shown by their codes, the numbers would be
  // empty or "-" and the row too short.
  std::string styles =
      R"(<numFmts count="2"><numFmt numFmtId="0" formatCode=""/>)"
      R"(<numFmt numFmtId="164" formatCode=""/></numFmts>)"
      R"(<cellXfs count="2"><xf numFmtId="0"/><xf numFmtId="164"/></cellXfs>)";
  std::string strings = R"(<si><t>House</t></si>)";
  Rows rows = ReadFirstSheet(OneSheetWorkbook(
      R"(<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1"><v>1</v></c><c r="C1" s="0"><v>2</v>)"
      R"(</c><c r="D1" s="1"><v>-3.5</v></c></row>)",
      styles, strings));
  EXPECT_EQ(rows, (Rows{{"House", "1", "2", "-3.5"}}));

  // Id 0 stays General even when the file declares another code for it: -1 must not become -1.00.
  std::string declared_general = R"(<numFmts><numFmt numFmtId="0" formatCode="0.00"/></numFmts>)"
                                 R"(<cellXfs><xf numFmtId="0"/></cellXfs>)";
  EXPECT_EQ(ReadFirstSheet(OneSheetWorkbook(R"(<row><c s="0"><v>-1</v></c></row>)",
                                            declared_general)),
            (Rows{{"-1"}}));
}

// The two date systems lie 1,462 days apart, so serial 43951 is 5/1/2024 counted from 1904 and
// 4/30/2020 counted from 1900. Serial 11 is 1/12/1904 because day 0 is January 1.
TEST(WorkbookRows, CountsDatesFrom1904WhenTheWorkbookSaysSo) {
  std::string styles = R"(<cellXfs count="2"><xf numFmtId="0"/><xf numFmtId="14"/></cellXfs>)";
  // Excel 2016 and later add a workbookPr of their own namespace in an extension; it is no
  // setting of the date system.
  const std::string extension =
      R"(<extLst><ext uri="{140A7094-0E35-4892-8432-C4D2E57EDEB5}" )"
      R"(xmlns:x15="http://schemas.microsoft.com/office/spreadsheetml/2010/11/main">)"
      R"(<x15:workbookPr chartTrackingRefBase="1"/></ext></extLst>)";
  // In the third case the extension's workbookPr comes after the real one and has no date1904;
  // taking it for the setting would switch the dates back to 1900.
  for (const std::string& workbook_pr :
       {std::string(R"(<workbookPr date1904="1"/>)"), std::string(R"(<workbookPr date1904="true"/>)"),
        R"(<workbookPr date1904="1"/>)" + extension}) {
    Rows rows = ReadFirstSheet(OneSheetWorkbook(
        R"(<row r="1"><c r="A1" s="1"><v>43951</v></c><c r="B1" s="1"><v>11</v></c></row>)",
        styles, "", workbook_pr));
    EXPECT_EQ(rows, (Rows{{"5/1/2024", "1/12/1904"}})) << workbook_pr;
  }
  // With the extension alone nothing sets the date system, so the default from 1900 applies.
  Rows rows = ReadFirstSheet(OneSheetWorkbook(R"(<row r="1"><c r="A1" s="1"><v>43951</v></c></row>)",
                                              styles, "", extension));
  EXPECT_EQ(rows, (Rows{{"4/30/2020"}}));
}

// A workbook as another producer might lay it out: strict namespaces with prefixes, its own
// part names, absolute and relative targets, and a chart sheet first.
TestArchive StrictWorkbook() {
  const std::string main = "http://purl.oclc.org/ooxml/spreadsheetml/main";
  const std::string rel = "http://purl.oclc.org/ooxml/officeDocument/relationships";
  const std::string rels_ns = "http://schemas.openxmlformats.org/package/2006/relationships";
  TestArchive archive;
  archive.Add("_rels/.rels", "<Relationships xmlns=\"" + rels_ns +
                                 "\"><Relationship Id=\"r\" Type=\"" + rel +
                                 "/officeDocument\" Target=\"/book/main.xml\"/></Relationships>");
  // The chart sheet comes first, so a reader that took every sheet element would list it as well.
  // Data_x0020_A checks that escapes in sheet names are decoded, here to "Data A".
  archive.Add("book/main.xml",
              "<x:workbook xmlns:x=\"" + main + "\" xmlns:r=\"" + rel +
                  "\"><x:sheets><x:sheet name=\"Chart\" sheetId=\"3\" r:id=\"c1\"/>"
                  "<x:sheet name=\"Data_x0020_A\" sheetId=\"1\" r:id=\"s1\"/>"
                  "<x:sheet name=\"Second\" sheetId=\"2\" r:id=\"s2\"/></x:sheets></x:workbook>");
  archive.Add("book/_rels/main.xml.rels",
              "<Relationships xmlns=\"" + rels_ns +
                  "\">"
                  "<Relationship Id=\"c1\" Type=\"" +
                  rel +
                  "/chartsheet\" Target=\"c.xml\"/>"
                  "<Relationship Id=\"s1\" Type=\"" +
                  rel +
                  "/worksheet\" Target=\"../sheets/./data%20one.xml\"/>"
                  "<Relationship Id=\"s2\" Type=\"" +
                  rel +
                  "/worksheet\" Target=\"/book/two.xml\"/>"
                  "<Relationship Id=\"x\" Type=\"" +
                  rel +
                  "/hyperlink\" Target=\"http://example.com/\" TargetMode=\"External\"/>"
                  "<Relationship Id=\"t\" Type=\"" +
                  rel + "/sharedStrings\" Target=\"strings.xml\"/></Relationships>");
  archive.Add("book/strings.xml",
              "<x:sst xmlns:x=\"" + main + "\"><x:si><x:t>hello</x:t></x:si></x:sst>");
  archive.Add("sheets/data one.xml",
              "<x:worksheet xmlns:x=\"" + main +
                  "\"><x:sheetData><x:row r=\"1\">"
                  "<x:c r=\"A1\" t=\"s\"><x:v>0</x:v></x:c></x:row></x:sheetData></x:worksheet>");
  // Stored in capitals although the relationship says /book/two.xml, so part names have to match
  // without regard to case. It also uses a default namespace where the other sheet uses a prefix.
  archive.Add("BOOK/TWO.XML", "<worksheet xmlns=\"" + main +
                                  "\"><sheetData><row><c t=\"inlineStr\"><is><t>two"
                                  "</t></is></c></row></sheetData></worksheet>");
  return archive;
}

// Both reads use one workbook and one rows variable; the second result must replace the first, not
// follow it.
TEST(WorkbookParts, FollowsRelationshipsWhateverThePartsAreCalled) {
  Opened opened = Open(StrictWorkbook());
  ASSERT_TRUE(opened.workbook);
  EXPECT_EQ(opened.workbook->SheetNames(), (std::vector<std::string>{"Data A", "Second"}));
  Rows rows;
  ASSERT_TRUE(opened.workbook->ReadRows("Data A", &rows).ok());
  EXPECT_EQ(rows, (Rows{{"hello"}}));
  ASSERT_TRUE(opened.workbook->ReadRows("Second", &rows).ok());
  EXPECT_EQ(rows, (Rows{{"two"}}));
}

// Without _rels/.rels the reader has to fall back to xl/workbook.xml. The elements carry no
// namespace, and a type of just t/worksheet must still be taken for a worksheet.
TEST(WorkbookParts, FindsTheUsualWorkbookPartWithoutPackageRelationships) {
  TestArchive archive;
  archive.Add("xl/workbook.xml",
              "<workbook xmlns:r=\"r\"><sheets><sheet name=\"S\" r:id=\"a\"/></sheets></workbook>");
  archive.Add("xl/_rels/workbook.xml.rels",
              "<Relationships><Relationship Id=\"a\" Type=\"t/worksheet\" Target=\"s.xml\"/>"
              "</Relationships>");
  archive.Add("xl/s.xml",
              "<worksheet><sheetData><row><c><v>1</v></c></row></sheetData></worksheet>");
  EXPECT_EQ(ReadFirstSheet(archive), (Rows{{"1"}}));
}

// Having no sheets is not a failure to open, even though the archive has no relationships for the
// workbook either.
TEST(WorkbookParts, AWorkbookWithoutSheetsOpensWithNoNames) {
  TestArchive archive;
  archive.Add("xl/workbook.xml", "<workbook><sheets/></workbook>");
  Opened opened = Open(archive);
  ASSERT_TRUE(opened.workbook);
  EXPECT_TRUE(opened.workbook->SheetNames().empty());
}

// Besides failing, each case must leave the pointer null, which callers may rely on to tell that
// there is nothing to use.
TEST(WorkbookOpen, RefusesWhatIsNoWorkbook) {
  TestArchive no_workbook;
  no_workbook.Add("a.txt", "hello");
  TestArchive broken_workbook;
  broken_workbook.Add("xl/workbook.xml", "<workbook><sheets>");
  TestArchive doctype_workbook;
  doctype_workbook.Add("xl/workbook.xml",
                       "<!DOCTYPE workbook [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>"
                       "<workbook><sheets><sheet name=\"&e;\"/></sheets></workbook>");
  std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"text", "name,version\nA,1\n"},
      {"zip without a workbook part", no_workbook.Bytes()},
      {"malformed workbook part", broken_workbook.Bytes()},
      {"document type declaration", doctype_workbook.Bytes()},
  };
  for (const auto& [what, bytes] : cases) {
    std::unique_ptr<Workbook> workbook;
    EXPECT_FALSE(Workbook::OpenFromMemory(bytes, &workbook).ok()) << what;
    EXPECT_FALSE(workbook) << what;
  }
}

TEST(WorkbookRead, FailsOnBadSheetsAndLeavesTheRowsAlone) {
  // The expansion is small on purpose: lol3 comes to 6 times 6 copies of lol, 108 characters. No
  // size bound would stop that, so the refusal has to come from the declarations themselves.
  const std::string billion_laughs =
      "<!DOCTYPE lolz [<!ENTITY lol \"lol\"><!ENTITY lol2 \"&lol;&lol;&lol;&lol;&lol;&lol;\">"
      "<!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">]>";
  // Several cases sit one step past a bound: XFD is column 16,384 and XFE the next, and row
  // 1,048,577 follows the last row. The cell after XFD1 has no reference and would be column
  // 16,385. The thousand Zs and the twenty-digit row number would overflow a count that is checked
  // only at its end.
  std::vector<std::pair<const char*, TestArchive>> cases = {
      {"mismatched tags", OneSheetWorkbook("<row r=\"1\"><c r=\"A1\"><v>1</v></row>")},
      {"missing shared string",
       OneSheetWorkbook("<row><c t=\"s\"><v>5</v></c></row>", "", "<si><t>only</t></si>")},
      {"shared string index not a number",
       OneSheetWorkbook("<row><c t=\"s\"><v>x</v></c></row>", "", "<si><t>only</t></si>")},
      {"reference without a row", OneSheetWorkbook("<row><c r=\"A\"><v>1</v></c></row>")},
      {"reference with the row first", OneSheetWorkbook("<row><c r=\"1A\"><v>1</v></c></row>")},
      {"column beyond XFD", OneSheetWorkbook("<row><c r=\"XFE1\"><v>1</v></c></row>")},
      {"absurd column",
       OneSheetWorkbook("<row><c r=\"" + std::string(1000, 'Z') + "1\"><v>1</v></c></row>")},
      {"row beyond the sheet", OneSheetWorkbook("<row><c r=\"A1048577\"><v>1</v></c></row>")},
      {"row number beyond the sheet", OneSheetWorkbook("<row r=\"1048577\"/>")},
      {"row number zero", OneSheetWorkbook("<row r=\"0\"/>")},
      {"row number overflowing", OneSheetWorkbook("<row r=\"99999999999999999999\"/>")},
      {"cells counted past column XFD",
       OneSheetWorkbook("<row><c r=\"XFD1\"><v>1</v></c><c><v>2</v></c></row>")},
      {"elements nested a million deep", OneSheetWorkbook("<row><c><is>" +
                                                          [] {
                                                            // One million opening tags, none of them closed. The
                                                            // reader has to fail on them without running out of
                                                            // stack, as one that recurses for each element
                                                            // might.
                                                            std::string nested;
                                                            for (int i = 0; i < 1000000; ++i)
                                                              nested += "<r>";
                                                            return nested;
                                                          }())},
      {"a start tag longer than any token of a real sheet",
       OneSheetWorkbook("<row><c r=\"A1\" s=\"" + std::string(2 << 20, '1') + "\"/></row>")},
      {"entity expansion in the sheet",
       [&] {
         // Adds the sheet again under the name the helper already used and counts on this second
         // one being read; the empty sheet would read without failure.
         TestArchive archive = OneSheetWorkbook("");
         archive.Add("xl/worksheets/sheet1.xml",
                     billion_laughs +
                         "<worksheet><sheetData><row><c t=\"inlineStr\"><is><t>"
                         "&lol3;</t></is></c></row></sheetData></worksheet>");
         return archive;
       }()},
      {"entity expansion in the shared strings",
       [&] {
         TestArchive archive = OneSheetWorkbook("<row><c t=\"s\"><v>0</v></c></row>", "", "x");
         archive.Add("xl/sharedStrings.xml", billion_laughs + "<sst><si><t>&lol3;</t></si></sst>");
         return archive;
       }()},
  };
  for (auto& [what, archive] : cases) {
    Opened opened = Open(archive);
    // Every case must open: the damage is in the sheet or the shared strings, which are read when
    // rows are asked for.
    ASSERT_TRUE(opened.workbook) << what;
    Rows rows = {{"untouched"}};
    EXPECT_FALSE(opened.workbook->ReadRows("Sheet1", &rows).ok()) << what;
    EXPECT_EQ(rows, (Rows{{"untouched"}})) << what;
  }
}

TEST(WorkbookRead, SharedStringsCountTowardTheMemoryLimit) {
  std::string strings;
  // Empty strings have no text to count, so the whole cost is the 4 bytes kept for each: 400,000
  // in all.
  for (int i = 0; i < 100000; ++i) strings += "<si/>";
  // The first cell points to an empty string and so holds no value. The second gives the row one,
  // without which the sink would not be called at all.
  Opened opened = Open(OneSheetWorkbook("<row><c t=\"s\"><v>0</v></c><c><v>1</v></c></row>", "",
                                        strings));
  ASSERT_TRUE(opened.workbook);
  size_t rows = 0;
  const RowSink count = [&rows](size_t, Row&, size_t) {
    ++rows;
    return Status::OK();
  };
  // 100,000 ends of 4 bytes, and the 65,536 before them while their buffer grows.
  EXPECT_FALSE(opened.workbook->ReadRows("Sheet1", {.max_bytes = 500000}, count).ok());
  // No row reaches the sink because the shared strings are loaded, and go past the limit, before
  // the first row is handed out.
  EXPECT_EQ(rows, 0u);
  // The peak is 400,000 plus 65,536 times 4, or 662,144 bytes: under this limit but over the first
  // one, which the finished strings alone would have met. Using the same workbook also shows that
  // a failed read doesn't spoil the next.
  EXPECT_TRUE(opened.workbook->ReadRows("Sheet1", {.max_bytes = 700000}, count).ok());
  EXPECT_EQ(rows, 1u);
}

// Sheet1 is still listed, but its relationship is gone, so the name is known while no part can be
// found for it. Sheet2 is not listed at all. Neither problem keeps the workbook from opening.
TEST(WorkbookRead, FailsForASheetItDoesNotHave) {
  TestArchive dangling = OneSheetWorkbook("");
  dangling.Add("xl/_rels/workbook.xml.rels", "<Relationships/>");
  Opened opened = Open(dangling);
  ASSERT_TRUE(opened.workbook);
  ASSERT_EQ(opened.workbook->SheetNames(), (std::vector<std::string>{"Sheet1"}));
  Rows rows;
  EXPECT_FALSE(opened.workbook->ReadRows("Sheet1", &rows).ok());
  EXPECT_FALSE(opened.workbook->ReadRows("Sheet2", &rows).ok());
}

TEST(WorkbookRead, EmptyRowsTakeNoRoomUntilAValueFollowsThem) {
  std::string empty_rows;
  // Gives 1,048,575 empty rows, so the row added after them is 1,048,576, the last one a sheet can
  // have.
  for (int r = 1; r < 1048576; ++r) empty_rows += "<row/>";
  // A styled cell holds no value, so over a million rows must come back as none.
  EXPECT_TRUE(ReadFirstSheet(OneSheetWorkbook(empty_rows + "<row><c s=\"1\"/></row>")).empty());
  Rows rows = ReadFirstSheet(OneSheetWorkbook(empty_rows + "<row><c><v>1</v></c></row>"));
  // The value in the last row brings back all the empty rows before it; index 1048574 is the one
  // just above.
  ASSERT_EQ(rows.size(), 1048576u);
  EXPECT_TRUE(rows[1048574].empty());
  EXPECT_EQ(rows.back(), (Row{"1"}));
}

}  // namespace
}  // namespace spreadsheet
