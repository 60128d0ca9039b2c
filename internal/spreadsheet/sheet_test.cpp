#include "internal/spreadsheet/sheet.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/spreadsheet/test_archive.h"

namespace spreadsheet {
namespace {

// A sheet part in a package, read with a General-only context and the given limits.
class SheetLimitsTest : public testing::Test {
 protected:
  Status Read(const std::string& sheet_data, const SheetLimits& limits, Rows* rows) {
    bytes_ =
        TestArchive()
            .Add("sheet.xml", "<worksheet><sheetData>" + sheet_data + "</sheetData></worksheet>")
            .Bytes();
    std::unique_ptr<Package> package;
    Status status = Package::OpenFromMemory(bytes_, 1 << 30, &package);
    if (!status.ok()) return status;
    CellContext context{strings_, formats_, styles_, DateSystem::k1900};
    return ReadSheetRows(*package, "sheet.xml", context, limits, rows);
  }

  // Rows whose last cell sits in column XFD.
  static std::string WideRows(int count) {
    std::string rows;
    for (int r = 1; r <= count; ++r) {
      rows += "<row><c r=\"XFD" + std::to_string(r) + "\"><v>1</v></c></row>";
    }
    return rows;
  }

  std::string bytes_;
  std::vector<std::string> strings_;
  std::vector<NumberFormat> formats_{NumberFormat()};
  std::vector<uint32_t> styles_;
};

TEST_F(SheetLimitsTest, CountsTheEmptyCellsBeforeEachRowsLastValue) {
  Rows rows;
  ASSERT_TRUE(Read(WideRows(10), {.max_cells = 163840, .max_text_bytes = 1000}, &rows).ok());
  ASSERT_EQ(rows.size(), 10u);
  EXPECT_EQ(rows[9].size(), 16384u);
  EXPECT_EQ(rows[9].back(), "1");

  Rows refused = {{"untouched"}};
  EXPECT_FALSE(Read(WideRows(10), {.max_cells = 163839, .max_text_bytes = 1000}, &refused).ok());
  EXPECT_EQ(refused, (Rows{{"untouched"}}));
}

TEST_F(SheetLimitsTest, BoundsTheTextOfAllCells) {
  std::string cells;
  for (int i = 0; i < 100; ++i) {
    cells += "<row><c t=\"inlineStr\"><is><t>" + std::string(1000, 'x') + "</t></is></c></row>";
  }
  Rows rows;
  EXPECT_TRUE(Read(cells, {.max_cells = 1000, .max_text_bytes = 100000}, &rows).ok());
  EXPECT_FALSE(Read(cells, {.max_cells = 1000, .max_text_bytes = 99999}, &rows).ok());
}

}  // namespace
}  // namespace spreadsheet
