#pragma once

// The rules of UTF-8: overlong forms, surrogate halves, code points past U+10FFFF and sequences
// cut short are invalid, and a byte that does not start a valid sequence counts as one bad
// byte, reading going on at the byte after it. Pure functions, safe from any thread.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace utf8 {

// The length of the valid UTF-8 sequence that starts at text[pos], or 0 when the byte there
// does not start one.
inline std::size_t SequenceLength(std::string_view text, std::size_t pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) return 1;
  const std::size_t left = text.size() - pos;
  auto continuation = [&](std::size_t i) { return (byte(pos + i) & 0xC0) == 0x80; };
  if (lead >= 0xC2 && lead <= 0xDF) return left >= 2 && continuation(1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (left < 3) return 0;
    const unsigned char second = byte(pos + 1);
    const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
    return second >= low && second <= high && continuation(2) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (left < 4) return 0;
    const unsigned char second = byte(pos + 1);
    const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
    return second >= low && second <= high && continuation(2) && continuation(3) ? 4 : 0;
  }
  return 0;
}

// Words of eight bytes, for looking at long ASCII runs eight bytes at a time.
inline constexpr std::uint64_t kEachByte = 0x0101010101010101;
inline constexpr std::uint64_t kHighBits = 0x8080808080808080;

inline std::uint64_t LoadWord(const char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// Where the valid UTF-8 that starts at text[pos] ends.
inline std::size_t ValidEnd(std::string_view text, std::size_t pos) {
  while (pos < text.size()) {
    if (pos + 8 <= text.size() && (LoadWord(text.data() + pos) & kHighBits) == 0) {
      pos += 8;
      continue;
    }
    const std::size_t length = SequenceLength(text, pos);
    if (length == 0) break;
    pos += length;
  }
  return pos;
}

// Whether text is all valid UTF-8.
inline bool IsValid(std::string_view text) { return ValidEnd(text, 0) == text.size(); }

inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// Replaces each byte of text that is not part of valid UTF-8 by U+FFFD.
inline void ReplaceInvalid(std::string& text) {
  std::size_t pos = ValidEnd(text, 0);
  if (pos == text.size()) return;
  std::string fixed(text, 0, pos);
  while (pos < text.size()) {
    fixed += kReplacementCharacter;
    const std::size_t end = ValidEnd(text, pos + 1);
    fixed.append(text, pos + 1, end - pos - 1);
    pos = end;
  }
  text = std::move(fixed);
}

}  // namespace utf8
