// RFC 3339 times from request bodies and data files: the strict and the lenient reader. A time
// that reads must format and read back as the same instant and offset, except that the lenient
// reader's zone offsets of 24 hours and more cannot be written.

#include <cstdlib>
#include <optional>

#include "fuzz/fuzz_input.h"
#include "internal/clock/time.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::AsText(data, size);
  for (bool lenient : {false, true}) {
    std::optional<clock_time::Time> time =
        lenient ? clock_time::ParseRFC3339Lenient(text) : clock_time::ParseRFC3339(text);
    if (!time || std::abs(time->offset_seconds()) >= 24 * 3600) continue;
    std::optional<clock_time::Time> again = clock_time::ParseRFC3339(time->Format());
    if (!again || !again->SameAs(*time)) std::abort();
  }
  return 0;
}
