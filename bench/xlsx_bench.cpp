// Reading the 50,000-row workbook fixture: opening it and showing every cell of its first sheet.

#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>

#include "internal/spreadsheet/workbook.h"

namespace {

// Times opening a workbook held in memory and reading its first sheet into rows. The fixture is
// loaded as raw bytes once, before the timed loop, so disk access stays out of the figures, and
// each pass then starts from a new workbook object.
std::string ReadFixture(const char* name) {
  std::ifstream in(std::string(FIXTURES_DIR) + "/xlsx/" + name, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void BM_ReadLargeWorkbook(benchmark::State& state) {
  const std::string bytes = ReadFixture("xlsxwriter_large_50k.xlsx");
  size_t rows_read = 0;
  for (auto _ : state) {
    std::unique_ptr<spreadsheet::Workbook> workbook;
    if (!spreadsheet::Workbook::OpenFromMemory(bytes, &workbook).ok()) {
      state.SkipWithError("cannot open the fixture");
      return;
    }
    spreadsheet::Rows rows;
    if (!workbook->ReadRows(workbook->SheetNames().front(), &rows).ok()) {
      state.SkipWithError("cannot read the fixture");
      return;
    }
    // Copied out because rows ends with the pass; the counter shows the last pass's count.
    rows_read = rows.size();
    benchmark::DoNotOptimize(rows);
  }
  state.counters["rows"] = static_cast<double>(rows_read);
}
BENCHMARK(BM_ReadLargeWorkbook)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
