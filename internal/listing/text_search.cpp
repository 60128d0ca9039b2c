#include "internal/listing/text_search.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace listing {
namespace {

#if defined(__x86_64__)
// Whether the processor compares 32 bytes at once; asked once.
bool HasWideCompares() {
  static const bool wide = __builtin_cpu_supports("avx2") != 0;
  return wide;
}

// FindText's wide loop: the starts from *at on, 32 at a time, while 32 more fit before
// last_start; *at is where it stopped. Starts whose bytes at offsets a and m - 1 both match
// needle's are compared whole.
__attribute__((target("avx2"))) std::size_t FindWide(const char* base, std::size_t last_start,
                                                     std::string_view needle, std::size_t a,
                                                     std::size_t* at) {
  const std::size_t m = needle.size();
  const __m256i first = _mm256_set1_epi8(needle[a]);
  const __m256i final = _mm256_set1_epi8(needle[m - 1]);
  std::size_t i = *at;
  for (; i + 32 <= last_start + 1; i += 32) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + i + a));
    const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + i + m - 1));
    auto mask = static_cast<unsigned>(_mm256_movemask_epi8(
        _mm256_and_si256(_mm256_cmpeq_epi8(x, first), _mm256_cmpeq_epi8(y, final))));
    while (mask != 0) {
      const auto bit = static_cast<unsigned>(__builtin_ctz(mask));
      if (std::memcmp(base + i + bit, needle.data(), m) == 0) {
        *at = i;
        return i + bit;
      }
      mask &= mask - 1;
    }
  }
  *at = i;
  return std::string_view::npos;
}
#endif

}  // namespace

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
  // The bytes compared first: the last, and the second rather than the first when there are
  // three or more, since in UTF-8 the first byte of a Chinese character is one of a few.
  const std::size_t a = m >= 3 ? 1 : 0;
  std::size_t i = 0;
#if defined(__x86_64__)
  if (HasWideCompares()) {
    if (const std::size_t found = FindWide(base, last_start, needle, a, &i);
        found != std::string_view::npos) {
      return found;
    }
  }
  // Sixteen starts at a time.
  const __m128i first = _mm_set1_epi8(needle[a]);
  const __m128i final = _mm_set1_epi8(needle[m - 1]);
  for (; i + 16 <= last_start + 1; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + i + a));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + i + m - 1));
    auto mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(x, first), _mm_cmpeq_epi8(y, final))));
    while (mask != 0) {
      const auto bit = static_cast<unsigned>(__builtin_ctz(mask));
      if (std::memcmp(base + i + bit, needle.data(), m) == 0) return i + bit;
      mask &= mask - 1;
    }
  }
#endif
  for (; i <= last_start; ++i) {
    if (base[i + a] == needle[a] && std::memcmp(base + i, needle.data(), m) == 0) return i;
  }
  return std::string_view::npos;
}

namespace {

// MarkHolders over the texts [begin, end) of one column.
void MarkRun(const TextColumn& column, std::string_view needle,
             const std::vector<std::uint8_t>& wanted, std::vector<std::uint8_t>& holders,
             std::size_t begin, std::size_t end) {
  const std::vector<std::uint32_t>& starts = *column.starts;
  std::size_t k = begin;
  while (k < end) {
    // Texts that need no look are stepped over; the run of those that do is searched at once.
    while (k < end && (holders[k] != 0 || wanted[k] == 0)) ++k;
    std::size_t last = k;
    while (last < end && holders[last] == 0 && wanted[last] != 0) ++last;
    if (k == last) break;
    const std::string_view run = column.texts.substr(starts[k], starts[last] - starts[k]);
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

void MarkHolders(std::span<const TextColumn> columns, std::string_view needle,
                 const std::vector<std::uint8_t>& wanted, std::vector<std::uint8_t>& holders) {
  const std::size_t n = holders.size();
  std::size_t bytes = 0;
  for (const TextColumn& column : columns) bytes += column.texts.size();
  // Runs of about this many bytes of all columns together, taken by the threads in turn; below
  // a few runs a thread costs more than it saves.
  constexpr std::size_t kBytesPerRun = 1 << 20;
  const std::size_t runs = std::max<std::size_t>(1, std::min(n, bytes / kBytesPerRun));
  const std::size_t per_run = (n + runs - 1) / std::max<std::size_t>(runs, 1);
  const std::size_t threads =
      std::min<std::size_t>({std::max(1u, std::thread::hardware_concurrency()), 8, runs / 4 + 1});
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t r = next.fetch_add(1); r < runs; r = next.fetch_add(1)) {
      const std::size_t begin = r * per_run;
      const std::size_t end = std::min(n, begin + per_run);
      for (const TextColumn& column : columns) MarkRun(column, needle, wanted, holders, begin, end);
    }
  };
  std::vector<std::thread> workers;
  for (std::size_t t = 1; t < threads; ++t) workers.emplace_back(work);
  work();
  for (std::thread& worker : workers) worker.join();
}

}  // namespace listing
