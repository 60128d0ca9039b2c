// RFC 3339 times from request bodies and data files. A time that reads must format and read
// back as the same instant and offset, since that is how the data files keep it.

#include <cstdlib>
#include <optional>

#include "fuzz/fuzz_input.h"
#include "internal/clock/time.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::optional<clock_time::Time> time = clock_time::ParseRFC3339(fuzz::AsText(data, size));
  if (!time) return 0;
  std::optional<clock_time::Time> again = clock_time::ParseRFC3339(time->Format());
  if (!again || !again->SameAs(*time)) std::abort();
  return 0;
}
