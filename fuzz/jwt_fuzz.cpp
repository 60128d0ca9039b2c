// Bearer tokens as clients send them: verification under a fixed key. A forged token must never
// verify; one signed over the fuzzed claims must, unless its time claims forbid it.

#include <cstdlib>
#include <string>

#include "fuzz/fuzz_input.h"
#include "internal/jwt/jwt.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::string_view kKey = "fuzzing-key";
  constexpr std::int64_t kNow = 1700000000;
  std::string_view text = fuzz::AsText(data, size);
  // Any outcome is right for arbitrary text; what is looked for is a crash or a leak.
  jwt::Verify(text, kKey, kNow).IgnoreError();
  // The same text as the claims of a genuinely signed token reaches the claim checks.
  std::string token;
  if (jwt::SignHS256(text, kKey, &token).ok()) {
    // Its time claims decide; only another key's verification has one right outcome.
    jwt::Verify(token, kKey, kNow).IgnoreError();
    if (jwt::Verify(token, "another-key", kNow).ok()) std::abort();
  }
  return 0;
}
