// Number format codes from a workbook's styles part. The first line is the code; values to show
// through it follow, one per line (a line that is no number is shown as text).

#include <charconv>
#include <string>

#include "fuzz/fuzz_input.h"
#include "internal/spreadsheet/number_format.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::AsText(data, size);
  spreadsheet::NumberFormat format(fuzz::TakeLine(&input));
  int lines = 0;
  while (!input.empty() && ++lines <= 8) {
    std::string_view line = fuzz::TakeLine(&input);
    double value = 0;
    auto result = std::from_chars(line.data(), line.data() + line.size(), value);
    if (result.ec == std::errc() && result.ptr == line.data() + line.size()) {
      (void)format.Format(value, spreadsheet::DateSystem::k1900);
      (void)format.Format(value, spreadsheet::DateSystem::k1904);
    } else {
      (void)format.FormatText(line);
    }
  }
  if (lines == 0) {
    for (double value : {0.0, -1.5, 45123.75, 1e300, -1e-300}) {
      (void)format.Format(value, spreadsheet::DateSystem::k1900);
    }
    (void)format.FormatText("text");
  }
  return 0;
}
