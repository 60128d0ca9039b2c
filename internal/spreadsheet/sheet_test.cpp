/*
 * Checks how ReadSheetRows streams a sheet: which rows reach the sink, how split rows join, how
 * the byte limit applies and how a sink failure ends the read. Each test passes sheetData XML to
 * the fixture's Read, which zips it into a one-part package and streams it straight from there,
 * with no workbook around it. The sink turns what it receives into SeenRow values for the tests to
 * compare.
 */
#include "internal/spreadsheet/sheet.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "internal/spreadsheet/test_archive.h"

namespace spreadsheet {
namespace {

// A row as the sink saw it.
struct SeenRow {
  // Zero-based, so the row written as r="2" has index 1.
  size_t index;
  Row texts;
  size_t width;
  bool operator==(const SeenRow&) const = default;
};

void PrintTo(const SeenRow& row, std::ostream* os) {
  *os << "{" << row.index << ", " << testing::PrintToString(row.texts) << ", " << row.width
      << "}";
}

// A sheet part in a package, streamed with a General-only context.
class SheetStreamTest : public testing::Test {
 protected:
  Status Read(const std::string& sheet_data, const ReadLimits& limits,
              std::vector<SeenRow>* rows, size_t stop_at = SIZE_MAX) {
    // The archive sits in a member, so it outlives the package that this method opens over it.
    bytes_ =
        TestArchive()
            .Add("sheet.xml", "<worksheet><sheetData>" + sheet_data + "</sheetData></worksheet>")
            .Bytes();
    std::unique_ptr<Package> package;
    Status status = Package::OpenFromMemory(bytes_, 1 << 30, &package);
    if (!status.ok()) return status;
    CellContext context{strings_, formats_, styles_, DateSystem::k1900};
    return ReadSheetRows(*package, "sheet.xml", context, limits,
                         [&](size_t index, Row& texts, size_t width) {
                           // The check comes before the push, so stop_at is exactly the number of
                           // rows kept when the sink fails.
                           if (rows->size() == stop_at) return Status::Invalid("enough");
                           rows->push_back({index, std::move(texts), width});
                           return Status::OK();
                         });
  }

  std::string bytes_;
  SharedStrings strings_;
  std::vector<NumberFormat> formats_{NumberFormat()};
  std::vector<uint32_t> styles_;
};

TEST_F(SheetStreamTest, HandsOutRowsWithValuesKeepingTheFirstColumns) {
  std::vector<SeenRow> rows;
  ASSERT_TRUE(Read(R"(<row r="2"><c r="XFD2"><v>1</v></c></row>)"
                   R"(<row r="3"><c r="C3"><v>3</v></c><c r="A3"><v>1</v></c>)"
                   R"(<c r="J3"><v>10</v></c></row>)"
                   R"(<row r="4"><c r="A4" s="1"/></row>)"
                   R"(<row r="5"><c r="B5"><v>2</v></c></row>)",
                   {.max_columns = 9}, &rows)
                  .ok());
  // XFD is column 16384, so the first row reports that width though its nine kept columns are
  // empty. J3 likewise widens the second row to 10 without being kept. Row 4 has only a styled
  // cell with no value and is not handed out, so index 3 is absent.
  EXPECT_EQ(rows, (std::vector<SeenRow>{{1, Row(9), 16384},
                                        {2, {"1", "", "3", "", "", "", "", "", ""}, 10},
                                        {4, {"", "2"}, 2}}));
}

TEST_F(SheetStreamTest, MergesSplitRowsAndRefusesCellsOfEarlierRows) {
  std::vector<SeenRow> rows;
  ASSERT_TRUE(Read(R"(<row r="1"><c r="A1"><v>1</v></c></row><row r="1"><c r="B1"><v>2</v></c>)"
                   R"(</row>)",
                   {}, &rows)
                  .ok());
  EXPECT_EQ(rows, (std::vector<SeenRow>{{0, {"1", "2"}, 2}}));

  rows.clear();
  EXPECT_FALSE(Read(R"(<row r="2"><c r="A2"><v>1</v></c></row><row r="1"><c r="A1"><v>2</v></c>)"
                    R"(</row>)",
                    {}, &rows)
                   .ok());
}

TEST_F(SheetStreamTest, BoundsTheTextHeldAtOnce) {
  // Each row holds 1000 bytes and a cell: the bound is on one row, whatever the number of rows.
  std::string cells;
  for (int i = 0; i < 100; ++i) {
    cells += "<row><c t=\"inlineStr\"><is><t>" + std::string(1000, 'x') + "</t></is></c></row>";
  }
  std::vector<SeenRow> rows;
  // A kept cell costs its text plus one std::string object, so this is the smallest limit that
  // lets a row through; one byte less must fail.
  const uint64_t row_bytes = 1000 + sizeof(std::string);
  Status read = Read(cells, {.max_bytes = row_bytes}, &rows);
  EXPECT_TRUE(read.ok()) << read.message();
  EXPECT_EQ(rows.size(), 100u);
  EXPECT_FALSE(Read(cells, {.max_bytes = row_bytes - 1}, &rows).ok());
  // A cell beyond the kept columns is not kept, but its text is still read.
  EXPECT_FALSE(Read("<row><c r=\"K1\"><v>" + std::string(2000, '1') + "</v></c></row>",
                    {.max_columns = 9, .max_bytes = 1000}, &rows)
                   .ok());
}

TEST_F(SheetStreamTest, TheSinksFailureEndsTheRead) {
  std::vector<SeenRow> rows;
  Status status = Read("<row><c><v>1</v></c></row><row><c><v>2</v></c></row>"
                       "<row><c><v>3</v></c></row>",
                       {}, &rows, 2);
  // The sink accepts two rows and refuses the third, and its own message must survive in the
  // returned status.
  EXPECT_FALSE(status.ok());
  EXPECT_NE(status.message().find("enough"), std::string::npos) << status.message();
  EXPECT_EQ(rows.size(), 2u);
}

}  // namespace
}  // namespace spreadsheet
