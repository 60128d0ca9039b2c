#pragma once

// Finding a word in columns of texts laid end to end, as fast as the memory can be read: the
// search a list screen makes over every record at each key press. Pure functions, any thread.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace listing {

// The first occurrence of needle (not empty) in haystack, or std::string_view::npos.
std::size_t FindText(std::string_view haystack, std::string_view needle);

// One column of texts: texts holds text k at [starts[k], starts[k + 1]), each ending in a NUL.
struct TextColumn {
  std::string_view texts;
  const std::vector<std::uint32_t>* starts;
};

// Sets holders[k] for every k whose text k in one of columns (each of holders.size() texts)
// holds needle (not empty, no NUL), looking only at the texts whose holders[k] is 0 and whose
// wanted[k] is not. Large searches run on several threads at once, each over its own runs of
// texts, all columns of a run by one thread.
void MarkHolders(std::span<const TextColumn> columns, std::string_view needle,
                 const std::vector<std::uint8_t>& wanted, std::vector<std::uint8_t>& holders);

}  // namespace listing
