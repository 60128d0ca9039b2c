// CSV uploads: the plain import's charset detection and conversion and its record parser, and
// the import with choices' detection, decoding, separator detection and table reader.

#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "internal/charset/charset.h"
#include "internal/csv/csv.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view content = fuzz::AsText(data, size);
  std::string converted;
  std::string_view text = charset::PlainImportText(content, &converted);
  std::vector<csv::Record> records;
  // Any outcome is right for arbitrary text; what is looked for is a crash or a leak.
  csv::Parse(text, &records).IgnoreError();

  const charset::Detection detected = charset::Detect(content);
  std::string decoded;
  if (!detected.name.empty() && charset::Decode(content, detected.name, &decoded).ok()) {
    std::size_t rows = 0;
    csv::ReadTable(decoded, csv::DetectSeparator(decoded), [&rows](csv::TableRow&) { ++rows; });
  }
  return 0;
}
