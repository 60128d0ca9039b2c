#include "internal/listing/text_search.h"

#include <algorithm>
#include <cstring>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace listing {

std::size_t FindText(std::string_view haystack, std::string_view needle) {
  const std::size_t m = needle.size();
  if (m == 0 || m > haystack.size()) return m == 0 ? 0 : std::string_view::npos;
  const char* const base = haystack.data();
  const std::size_t last_start = haystack.size() - m;
  if (m == 1) {
    const void* found = std::memchr(base, needle[0], haystack.size());
    return found ? static_cast<std::size_t>(static_cast<const char*>(found) - base)
                 : std::string_view::npos;
  }
  std::size_t i = 0;
#if defined(__SSE2__)
  // Sixteen starts at a time: those whose first and last bytes both match are compared whole.
  const __m128i first = _mm_set1_epi8(needle[0]);
  const __m128i final = _mm_set1_epi8(needle[m - 1]);
  for (; i + 16 <= last_start + 1; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + i + m - 1));
    unsigned mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, final))));
    while (mask != 0) {
      const unsigned bit = static_cast<unsigned>(__builtin_ctz(mask));
      if (std::memcmp(base + i + bit + 1, needle.data() + 1, m - 2) == 0) return i + bit;
      mask &= mask - 1;
    }
  }
#endif
  for (; i <= last_start; ++i) {
    if (base[i] == needle[0] && std::memcmp(base + i + 1, needle.data() + 1, m - 1) == 0) return i;
  }
  return std::string_view::npos;
}

namespace {

// MarkHolders over the texts [begin, end).
void MarkRun(std::string_view texts, const std::vector<std::size_t>& starts,
             std::string_view needle, const std::vector<std::uint8_t>& wanted,
             std::vector<std::uint8_t>& holders, std::size_t begin, std::size_t end) {
  std::size_t k = begin;
  while (k < end) {
    // Texts that need no look are stepped over; the run of those that do is searched at once.
    while (k < end && (holders[k] != 0 || wanted[k] == 0)) ++k;
    std::size_t last = k;
    while (last < end && holders[last] == 0 && wanted[last] != 0) ++last;
    if (k == last) break;
    const std::string_view run = texts.substr(starts[k], starts[last] - starts[k]);
    std::size_t at = 0;
    std::size_t row = k;
    while (at < run.size()) {
      const std::size_t found = FindText(run.substr(at), needle);
      if (found == std::string_view::npos) break;
      const std::size_t offset = starts[k] + at + found;
      // The text holding offset, most often the next one; the search goes on after it, since
      // one hit is enough.
      std::size_t step = 0;
      while (starts[row + 1] <= offset && step < 8) ++row, ++step;
      if (starts[row + 1] <= offset) {
        row = static_cast<std::size_t>(
                  std::upper_bound(starts.begin() + static_cast<std::ptrdiff_t>(row),
                                   starts.begin() + static_cast<std::ptrdiff_t>(last), offset) -
                  starts.begin()) -
              1;
      }
      holders[row] = 1;
      ++row;
      at = starts[row] - starts[k];
    }
    k = last;
  }
}

}  // namespace

void MarkHolders(std::string_view texts, const std::vector<std::size_t>& starts,
                 std::string_view needle, const std::vector<std::uint8_t>& wanted,
                 std::vector<std::uint8_t>& holders) {
  const std::size_t n = starts.size() - 1;
  // Below this many bytes a thread costs more than it saves.
  constexpr std::size_t kBytesPerThread = 8 << 20;
  const std::size_t threads = std::min<std::size_t>(
      {std::max(1u, std::thread::hardware_concurrency()), 8, texts.size() / kBytesPerThread + 1});
  if (threads <= 1 || n < threads) {
    MarkRun(texts, starts, needle, wanted, holders, 0, n);
    return;
  }
  // Runs of texts of about equal bytes; each thread writes only its own run's holders.
  std::vector<std::size_t> bounds = {0};
  for (std::size_t t = 1; t < threads; ++t) {
    const std::size_t byte = texts.size() / threads * t;
    bounds.push_back(
        std::max(bounds.back(),
                 static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end() - 1, byte) -
                                          starts.begin())));
  }
  bounds.push_back(n);
  std::vector<std::thread> workers;
  for (std::size_t t = 1; t < threads; ++t) {
    workers.emplace_back(
        [&, t] { MarkRun(texts, starts, needle, wanted, holders, bounds[t], bounds[t + 1]); });
  }
  MarkRun(texts, starts, needle, wanted, holders, bounds[0], bounds[1]);
  for (std::thread& worker : workers) worker.join();
}

}  // namespace listing
