#pragma once

// What the fuzz targets share: the input as text and its division into lines.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace fuzz {

inline std::string_view AsText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Takes the text up to the first "\n" out of *input (all of it when there is none), so that one
// input can carry several short values followed by a free-form rest.
inline std::string_view TakeLine(std::string_view* input) {
  std::size_t end = input->find('\n');
  std::string_view line = input->substr(0, end);
  input->remove_prefix(end == std::string_view::npos ? input->size() : end + 1);
  return line;
}

}  // namespace fuzz
