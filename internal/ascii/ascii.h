#pragma once

// Byte-level text helpers for protocols and file formats whose keywords are ASCII: letter case,
// hexadecimal digits and blanks. Every function looks at single bytes and treats a byte from
// 0x80 up as a character with no case, no digit value and no blank, so text in UTF-8 passes
// through unchanged. None depends on the locale; all are pure and safe from any thread.

#include <span>
#include <string>
#include <string_view>

namespace ascii {

constexpr char ToLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
constexpr char ToUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

// A copy of text with A-Z turned into a-z.
std::string Lowercase(std::string_view text);

// Whether a and b are the same once A-Z and a-z are taken as one.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);
bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix);

// The value of a hexadecimal digit in either letter case, -1 for any other byte.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
constexpr bool IsHexDigit(char c) { return HexDigitValue(c) >= 0; }

enum class LetterCase { kLower, kUpper };

// Appends the two hexadecimal digits of byte, high digit first, to out.
void AppendHex(unsigned char byte, LetterCase letters, std::string& out);
// The bytes as lower-case hexadecimal, two digits each.
std::string HexString(std::span<const unsigned char> bytes);

// Without the spaces and tabs at either end (HTTP's optional white space).
std::string_view TrimBlanks(std::string_view text);
// Without the spaces and tabs at the start.
std::string_view TrimLeadingBlanks(std::string_view text);
// Spaces, tabs, carriage returns and line feeds.
constexpr bool IsWhitespace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// Without the whitespace at either end.
std::string_view TrimWhitespace(std::string_view text);

}  // namespace ascii
