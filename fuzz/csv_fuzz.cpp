// CSV uploads: the plain import's charset detection and conversion, and the record parser.

#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "internal/charset/charset.h"
#include "internal/csv/csv.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string converted;
  std::string_view text = charset::PlainImportText(fuzz::AsText(data, size), &converted);
  std::vector<csv::Record> records;
  // Any outcome is right for arbitrary text; what is looked for is a crash or a leak.
  csv::Parse(text, &records).IgnoreError();
  return 0;
}
