/*
 * Folds letter case, writes hexadecimal digits and trims text for the functions the header
 * declares. The comparisons fold both sides byte by byte through ToLower, so they copy neither
 * text. The trimming functions return views into the caller's text, which must outlive them, while
 * Lowercase and HexString return strings of their own.
 */
#include "internal/ascii/ascii.h"

#include <algorithm>

namespace ascii {
namespace {

constexpr std::string_view kLowerHexDigits = "0123456789abcdef";
constexpr std::string_view kUpperHexDigits = "0123456789ABCDEF";

constexpr bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Tests each end byte by byte: trimmed texts are short and the sets small, where a search of
// the set per byte would cost more than the trimming.
template <typename Unwanted>
std::string_view TrimBoth(std::string_view text, Unwanted unwanted) {
  while (!text.empty() && unwanted(text.front())) text.remove_prefix(1);
  while (!text.empty() && unwanted(text.back())) text.remove_suffix(1);
  // A text of unwanted bytes alone is emptied by the first loop, and the second then stops before
  // it calls back() on an empty view.
  return text;
}

}  // namespace

std::string Lowercase(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), ToLower);
  return lower;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many bytes of b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ToLower(x) == ToLower(y);
         });
}

bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

void AppendHex(unsigned char byte, LetterCase letters, std::string& out) {
  const std::string_view digits = letters == LetterCase::kLower ? kLowerHexDigits : kUpperHexDigits;
  // For 0xE9 the high half is 14 and the low half 9, giving "E9" in upper case.
  out.push_back(digits[byte >> 4]);
  out.push_back(digits[byte & 15]);
}

std::string HexString(std::span<const unsigned char> bytes) {
  std::string hex;
  hex.reserve(2 * bytes.size());
  for (unsigned char byte : bytes) AppendHex(byte, LetterCase::kLower, hex);
  return hex;
}

std::string_view TrimBlanks(std::string_view text) { return TrimBoth(text, IsBlank); }

std::string_view TrimLeadingBlanks(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  return text;
}

std::string_view TrimWhitespace(std::string_view text) { return TrimBoth(text, IsWhitespace); }

}  // namespace ascii
