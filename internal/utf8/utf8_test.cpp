#include "internal/utf8/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace utf8 {
namespace {

TEST(Utf8Test, TellsValidSequencesFromInvalidOnes) {
  struct Case {
    std::string text;
    std::size_t valid_end;  // where the valid start of text ends
  };
  const Case cases[] = {
      {"", 0},
      {"plain ascii, longer than one word", 33},
      {"\xC3\xA9", 2},                     // é
      {"\xE4\xB8\xAD\xE6\x96\x87", 6},     // 中文
      {"\xF0\x9F\x98\x80", 4},             // U+1F600
      {"\xF4\x8F\xBF\xBF", 4},             // U+10FFFF, the last code point
      {"ab\xC0\xAF", 2},                   // overlong "/"
      {"ab\xE0\x80\xAF", 2},               // overlong, three bytes
      {"ab\xF0\x80\x80\xAF", 2},           // overlong, four bytes
      {"ab\xED\xA0\x80", 2},               // a surrogate half
      {"ab\xF4\x90\x80\x80", 2},           // past U+10FFFF
      {"ab\xF5\x80\x80\x80", 2},           // no lead byte at all
      {"ab\xE4\xB8", 2},                   // cut short at the end
      {"ab\xE4\xB8x", 2},                  // cut short before more text
      {"ab\x80", 2},                       // a lone continuation byte
      {"12345678\xFF", 8},                 // right after a whole ASCII word
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidEnd(c.text, 0), c.valid_end) << c.text;
    EXPECT_EQ(IsValid(c.text), c.valid_end == c.text.size()) << c.text;
  }
}

TEST(Utf8Test, ReplacesEachBadByteAndKeepsTheRest) {
  std::string text = "a\xFF\xFE" "b\xE4\xB8\xAD\xE4\xB8";
  ReplaceInvalid(text);
  EXPECT_EQ(text, "a\xEF\xBF\xBD\xEF\xBF\xBD" "b\xE4\xB8\xAD\xEF\xBF\xBD\xEF\xBF\xBD");
  std::string valid = "\xE4\xB8\xAD";
  ReplaceInvalid(valid);
  EXPECT_EQ(valid, "\xE4\xB8\xAD");
}

}  // namespace
}  // namespace utf8
