// XLSX uploads: the zip package, the workbook and its relationships, styles and number formats,
// shared strings and every sheet's XML. An input that starts like a zip archive is read as one.
// Any other input lists the parts of an archive to build, each after a line "@@" part-name, so
// that the fuzzer works on the XML itself rather than on deflated bytes behind checksums.

#include <memory>
#include <string>

#include "fuzz/fuzz_input.h"
#include "internal/spreadsheet/test_archive.h"
#include "internal/spreadsheet/workbook.h"

namespace {

constexpr std::string_view kPartMark = "@@";

std::string ArchiveOfParts(std::string_view input) {
  spreadsheet::TestArchive archive;
  std::string_view line = fuzz::TakeLine(&input);
  while (line.starts_with(kPartMark)) {
    std::string name(line.substr(kPartMark.size()));
    std::string content;
    line = {};
    while (!input.empty()) {
      line = fuzz::TakeLine(&input);
      if (line.starts_with(kPartMark)) break;
      content.append(line).push_back('\n');
      line = {};
    }
    archive.Add(std::move(name), std::move(content));
  }
  return archive.Bytes();
}

void ReadEverySheet(std::string_view bytes) {
  std::unique_ptr<spreadsheet::Workbook> workbook;
  if (!spreadsheet::Workbook::OpenFromMemory(bytes, &workbook).ok()) return;
  for (const std::string& name : workbook->SheetNames()) {
    spreadsheet::Rows rows;
    // Any outcome is right for a hostile sheet; what is looked for is a crash or a leak.
    workbook->ReadRows(name, &rows).IgnoreError();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::AsText(data, size);
  if (input.starts_with("PK")) {
    ReadEverySheet(input);
  } else {
    std::string archive = ArchiveOfParts(input);
    ReadEverySheet(archive);
  }
  return 0;
}
