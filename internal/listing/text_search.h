#pragma once

// Finding a word in a column of texts laid end to end, as fast as the memory can be read: the
// search a list screen makes over every record at each key press. Pure functions, any thread.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace listing {

// The first occurrence of needle (not empty) in haystack, or std::string_view::npos.
std::size_t FindText(std::string_view haystack, std::string_view needle);

// Sets holders[k] for every text k of texts that holds needle (not empty, no NUL), looking only
// at the texts whose holders[k] is 0 and whose wanted[k] is not: texts holds text k at
// [starts[k], starts[k + 1]), each ending in a NUL. Large columns are searched by several
// threads at once, each over a run of texts.
void MarkHolders(std::string_view texts, const std::vector<std::size_t>& starts,
                 std::string_view needle, const std::vector<std::uint8_t>& wanted,
                 std::vector<std::uint8_t>& holders);

}  // namespace listing
