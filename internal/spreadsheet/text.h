#pragma once

// The text rules of spreadsheet parts, private to the spreadsheet room: numbers and whole numbers
// as the parts write them, the "_xHHHH_" escapes of their strings, and the text of a string item
// gathered from its elements. Every function keeps nothing between calls and may be called from
// any thread at once; a StringItemText is used by one thread at a time.

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/ascii/ascii.h"

namespace spreadsheet {

// Appends the UTF-8 bytes of a code point.
void AppendUtf8(uint32_t code_point, std::string* out);

// A whole unsigned decimal number, blanks around it allowed; false, *value unspecified, for
// anything else or a number beyond T.
template <typename T>
bool ParseUnsigned(std::string_view s, T* value) {
  s = ascii::TrimWhitespace(s);
  auto result = std::from_chars(s.data(), s.data() + s.size(), *value);
  return result.ec == std::errc() && result.ptr == s.data() + s.size();
}

// A finite number as spreadsheet files write it ("12", "-0.5", "4.4E+017"); false for anything
// else (*value unspecified then).
bool ParseNumber(std::string_view s, double* value);

// Spreadsheet strings write characters XML cannot carry as "_xHHHH_" (UTF-16 units, "_x005F_"
// for an underscore that would otherwise start one); this turns them back into UTF-8.
std::string DecodeEscapes(std::string text);

// StringItemText collects the text of a string item (a shared string or an inline string) as
// its elements stream past: the <t> elements, rich-text runs included, leaving out phonetic
// runs (<rPh>). The caller hands it every element's start, end and text in document order, from
// the item's start on (Reset between items).
class StringItemText {
 public:
  void Reset();
  void Start(std::string_view name);
  void End(std::string_view name);
  void Text(std::string_view text);
  // The decoded text, taken out of the collector.
  std::string Take();
  // The bytes collected so far.
  size_t size() const { return text_.size(); }

 private:
  std::string text_;
  int phonetic_depth_ = 0;
  bool collecting_ = false;
};

}  // namespace spreadsheet
