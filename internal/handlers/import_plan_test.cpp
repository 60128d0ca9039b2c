/*
 * Exercises the planning of a customer import: recognising header names, finding the header row,
 * mapping columns to fields, deciding the fate of each data row, and decoding the user's options.
 * The plan tests go through the helper Plan, which feeds text lines to an ImportPlan one row at a
 * time, ends the input and flattens the result into plain strings that compare easily. Row numbers
 * count from 1 and include the header and the lines above it. One test reads fixture files under
 * FIXTURES_DIR, which the build has to define.
 */
#include "internal/handlers/import_plan.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "internal/charset/charset.h"
#include "internal/csv/csv.h"

namespace handlers {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Real files: each is read in its detected charset and split by the separator a spreadsheet
// user sees.
TEST(ImportShapeTest, RealFilesSplitByTheirSeparator) {
  const fs::path dir = fs::path(FIXTURES_DIR) / "wildcsv";
  json::Value expect;
  ASSERT_TRUE(json::ParseWhole(ReadFile(dir / "expect.json"), &expect).ok());
  // The count is pinned so that a shortened expect.json fails here instead of letting the loop
  // below check fewer files; a new fixture has to raise it.
  ASSERT_EQ(expect.object().size(), 49u);
  for (const auto& [file, facts] : expect.object()) {
    SCOPED_TRACE(file);
    const std::string content = ReadFile(dir / file);
    std::string text;
    ASSERT_TRUE(charset::Decode(content, charset::Detect(content).name, &text).ok());
    EXPECT_EQ(std::string(1, csv::DetectSeparator(text)),
              json::FindLastMember(facts, "delim")->string());
  }
}

TEST(FieldOfHeaderTest, LabelsKeysAndOthers) {
  // An empty field means that the header names none. Case, underscores and outer blanks make no
  // difference, and a byte-order mark stuck to the first cell is passed over, but a bare "name" or
  // a member such as "id" or "createdAt" matches nothing.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"客户名称", "customerName"},
      {"意向产品", "intendedProduct"},
      {"版本", "version"},
      {"问题描述", "description"},
      {"解决方案", "solution"},
      {"类型", "type"},
      {"模块", "module"},
      {"状态进度", "statusProgress"},
      {"报告人", "reporter"},
      {"Customer name", "customerName"},
      {"customer_name", "customerName"},
      {"CUSTOMERNAME", "customerName"},
      {" Intended Product ", "intendedProduct"},
      {"Status", "statusProgress"},
      {"statusProgress", "statusProgress"},
      {"\xEF\xBB\xBF客户名称", "customerName"},
      {"", ""},
      {"昵称", ""},
      {"name", ""},
      {"id", ""},
      {"createdAt", ""},
  };
  for (const auto& [header, field] : cases) {
    EXPECT_EQ(FieldOfHeader(header), field) << header;
  }
}

// The plan of rows given as lines of comma-separated cells (no quoting), by options.
struct Planned {
  std::size_t header_row;
  std::vector<std::string> fields;   // by column
  std::vector<std::string> matches;  // by column
  std::vector<std::string> fates;    // by data row: fate name, then "@row" or "#id" of a repeat
};

Planned Plan(const std::vector<std::string>& lines, const ImportOptions& options,
             const models::Edition& edition = models::Edition::kServer) {
  storage::CustomerImport rows(edition, clock_time::Now);
  ImportPlan plan(options, edition, rows);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::vector<std::string> cells;
    csv::ReadTable(lines[i], ',', [&](csv::TableRow& row) { cells = row.fields; });
    // i + 1 makes the first line row 1, so a fate of "duplicate@2" names lines[1].
    plan.AddRow(i + 1, cells);
  }
  plan.Finish();
  Planned planned{plan.header_row(), {}, {}, {}};
  for (const ColumnPlan& c : plan.columns()) {
    planned.fields.push_back(c.field);
    planned.matches.push_back(c.match);
  }
  for (const RowFate& f : plan.fates()) {
    std::string fate(FateName(f.kind));
    if (f.duplicate_of_row != 0) fate += "@" + std::to_string(f.duplicate_of_row);
    planned.fates.push_back(fate);
  }
  return planned;
}

TEST(ImportPlanTest, HeaderRowsAndMapping) {
  struct Case {
    const char* label;
    std::vector<std::string> lines;
    std::size_t header_row;
    std::vector<std::string> fields;
    std::vector<std::string> matches;
  };
  // Five cells in the first case give three fields, since trailing columns without a header are
  // dropped, whereas the unknown "Nickname" is kept as "" to hold its column's place. When no name
  // is known the row still counts as the header, and all nine fields are laid out by position
  // although the line has only three cells.
  const Case cases[] = {
      {"screen order with a title line and trailing empty columns",
       {"客户列表,,,,", "客户名称,意向产品,问题描述,,", "A,P1,,,", "B,P2,d,,"},
       2,
       {"customerName", "intendedProduct", "description"},
       {"header", "header", "header"}},
      {"English labels, an unknown column left out",
       {"Nickname,Customer name,Version", "1,A,2.0"},
       1,
       {"", "customerName", "version"},
       {"", "header", "header"}},
      {"no header names a field: the edition's order",
       {"name,ver,desc", "A,1,d"},
       1,
       {"customerName", "version", "description", "solution", "type", "module", "statusProgress",
        "reporter", "intendedProduct"},
       {"position", "position", "position", "position", "position", "position", "position",
        "position", "position"}},
      {"a note line of one cell above a header of unknown names",
       {"exported 2024-01-01", "a,b,c", "A,1,d"},
       2,
       {"customerName", "version", "description", "solution", "type", "module", "statusProgress",
        "reporter", "intendedProduct"},
       {"position", "position", "position", "position", "position", "position", "position",
        "position", "position"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Planned planned = Plan(c.lines, ImportOptions());
    EXPECT_EQ(planned.header_row, c.header_row);
    EXPECT_EQ(planned.fields, c.fields);
    EXPECT_EQ(planned.matches, c.matches);
  }
}

TEST(ImportPlanTest, AGivenHeaderRowFarDown) {
  // The notes fill rows 1 to 30, so the header is row 31 and the only data row is 32. The single
  // expected fate shows that rows above the header get none.
  std::vector<std::string> lines(30, "note");
  lines.push_back("客户名称,版本");
  lines.push_back("A,1");
  ImportOptions options;
  options.header_row = 31;
  const Planned planned = Plan(lines, options);
  EXPECT_EQ(planned.header_row, 31u);
  EXPECT_EQ(planned.fields, (std::vector<std::string>{"customerName", "version"}));
  EXPECT_EQ(planned.fates, (std::vector<std::string>{"stored"}));
}

TEST(ImportPlanTest, ChosenMappingAndHeaderRow) {
  ImportOptions options;
  // Zero declares that there is no header, so row 1 is data and can itself be what a later row
  // repeats.
  options.header_row = 0;
  options.mapping = std::vector<std::string>{"", "customerName", "description"};
  const Planned planned = Plan({"1,A,d1", "2,B,d2", "3,C,d1"}, options);
  EXPECT_EQ(planned.header_row, 0u);
  EXPECT_EQ(planned.fields, (std::vector<std::string>{"", "customerName", "description"}));
  EXPECT_EQ(planned.matches, (std::vector<std::string>{"", "chosen", "chosen"}));
  // Row 3 repeats row 1 although the names A and C differ: under the server edition's default rule
  // the shared description d1 decides.
  EXPECT_EQ(planned.fates, (std::vector<std::string>{"stored", "stored", "duplicate@1"}));
}

// The rows of the issue: new leads without a description are no repeats of one another unless
// the edition's rule says so.
TEST(ImportPlanTest, DuplicateRulesAndForcedRows) {
  // The header is row 1, so the fates below begin with row 2. Row 6 has its three cells but all
  // are blank, which makes it empty; row 7 has one cell where the header has three, which makes it
  // too short. Neither depends on the rule.
  const std::vector<std::string> lines = {
      "客户名称,意向产品,问题描述", "A,P,", "B,P,", "A,Q,", "A,P,x", ",,", "C"};
  struct Case {
    std::string rule;
    std::set<std::size_t> force;
    std::vector<std::string> fates;
  };
  // By the edition's rule rows 3 and 4 repeat row 2, as all three have an empty description.
  // Forcing row 3 stores it, yet row 4 still names row 2, the first holder. By name, rows 4 and 5
  // repeat the A of row 2; with the product added only row 5 does, since row 4 has Q.
  const Case cases[] = {
      {"edition", {}, {"stored", "duplicate@2", "duplicate@2", "stored", "empty", "tooShort"}},
      {"edition", {3}, {"stored", "stored", "duplicate@2", "stored", "empty", "tooShort"}},
      {"name", {}, {"stored", "stored", "duplicate@2", "duplicate@2", "empty", "tooShort"}},
      {"name+intendedProduct",
       {},
       {"stored", "stored", "stored", "duplicate@2", "empty", "tooShort"}},
      {"none", {}, {"stored", "stored", "stored", "stored", "empty", "tooShort"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    ImportOptions options;
    options.duplicate_rule = c.rule;
    options.force = c.force;
    EXPECT_EQ(Plan(lines, options).fates, c.fates);
  }
}

TEST(DecodeImportOptionsTest, ReadsChoicesAndRefusesFaultsInPlainWords) {
  ImportOptions options;
  ASSERT_TRUE(DecodeImportOptions(R"({"charset":"gbk","separator":";","headerRow":2,
      "mapping":["customerName",""],"duplicateRule":"name+version","force":[3,5]})",
                                  &options)
                  .ok());
  EXPECT_EQ(options.charset, "GB18030");
  EXPECT_EQ(options.separator, ';');
  EXPECT_EQ(options.header_row, 2u);
  EXPECT_EQ(options.mapping, (std::vector<std::string>{"customerName", ""}));
  EXPECT_EQ(options.duplicate_rule, "name+version");
  EXPECT_EQ(options.force, (std::set<std::size_t>{3, 5}));

  const std::pair<const char*, const char*> faults[] = {
      {R"({"mapping":["nickname"]})", "mapping: \"nickname\" is not a customer field"},
      {R"({"mapping":["version","version"]})", "mapping: \"version\" is given to two columns"},
      {R"({"charset":"klingon"})", "charset: \"klingon\" is not a charset this import reads"},
      {R"({"separator":"|"})", "separator: expected one of \",\", \";\", \"\\t\" and \":\""},
      {R"({"duplicateRule":"name+id"})",
       "duplicateRule: expected \"edition\", \"name\", \"name+<field key>\" or \"none\""},
      {R"({"headerRow":-1})", "headerRow: expected a row number"},
      {R"({"force":[1.5]})", "force: expected row numbers"},
      {"[]", "expected a JSON object"},
  };
  for (const auto& [text, message] : faults) {
    ImportOptions ignored;
    EXPECT_EQ(DecodeImportOptions(text, &ignored).message(),
              std::string("Invalid import options: ") + message);
  }
  // One empty name and kMaxColumns more make 257 columns, one over the limit. The names are all
  // empty, so the width is what gets refused and not a field given twice.
  std::string wide = "{\"mapping\":[\"\"";
  for (std::size_t i = 0; i < ImportPlan::kMaxColumns; ++i) wide += ",\"\"";
  EXPECT_EQ(DecodeImportOptions(wide + "]}", &options).message(),
            "Invalid import options: mapping: more columns than the 256 an import takes");
}

}  // namespace
}  // namespace handlers
