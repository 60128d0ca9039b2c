/*
 * Checks the ASCII helpers with tables of inputs and expected results, chosen mostly at the edges
 * where a byte just stops belonging to a class. Bytes from 0x80 up appear in each test, since a
 * sloppy range check or a signed char would go wrong there first.
 */
#include "internal/ascii/ascii.h"

#include <gtest/gtest.h>

#include <array>

namespace ascii {
namespace {

// Folding by setting bit 0x20 would also match '@' with '`', '[' with '{' and the bytes of
// UTF-8 sequences with one another; only A-Z and a-z may meet.
TEST(AsciiTest, CaseIsFoldedForLettersOnly) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  // The second bytes of the two accented letters, 0xA9 and 0x89, differ only in bit 0x20. The
  // texts holding a zero byte are given their length, as a plain literal would end at that byte.
  const Case cases[] = {
      {"Content-Length", "content-LENGTH", true},
      {"", "", true},
      {"@", "`", false},
      {"[\\]^", "{|}~", false},
      {"\xC3\xA9", "\xC3\x89", false},
      {"\xC3\xA9", "\xC3\xA9", true},
      {"abc", "abcd", false},
      {std::string_view("a\0b", 3), std::string_view("A\0B", 3), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualsIgnoreCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(EqualsIgnoreCase(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
  EXPECT_EQ(Lowercase("MiXeD-Case 42 \xC3\x89@[`"), "mixed-case 42 \xC3\x89@[`");
  EXPECT_EQ(ToUpper('z'), 'Z');
  EXPECT_EQ(ToUpper('{'), '{');
  EXPECT_EQ(ToLower('\xC9'), '\xC9');
  EXPECT_TRUE(StartsWithIgnoreCase("Quoted-Printable", "quoted-"));
  EXPECT_TRUE(StartsWithIgnoreCase("abc", ""));
  EXPECT_FALSE(StartsWithIgnoreCase("ab", "abc"));
}

TEST(AsciiTest, HexDigitsHaveValuesInBothCasesAndNothingAround) {
  const std::string_view digits = "0123456789abcdefABCDEF";
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // The capitals start at index 16, so 'A' is 16 - 6 = 10.
    EXPECT_EQ(HexDigitValue(digits[i]), i < 16 ? static_cast<int>(i) : static_cast<int>(i) - 6)
        << digits[i];
  }
  // The first six are the direct neighbours of the three digit ranges; 0xB0 and 0xE6 are '0' and
  // 'f' with the top bit set.
  for (char c : {'/', ':', '@', 'G', '`', 'g', ' ', '\0', '\xB0', '\xE6'}) {
    EXPECT_EQ(HexDigitValue(c), -1) << static_cast<int>(c);
    EXPECT_FALSE(IsHexDigit(c)) << static_cast<int>(c);
  }
  // Starting from "%" shows that AppendHex keeps what out already holds.
  std::string out = "%";
  AppendHex(0xE9, LetterCase::kUpper, out);
  AppendHex(0x0A, LetterCase::kLower, out);
  EXPECT_EQ(out, "%E90a");
  const std::array<unsigned char, 4> bytes = {0x00, 0x0F, 0xF0, 0xFF};
  EXPECT_EQ(HexString(bytes), "000ff0ff");
  EXPECT_EQ(HexString({}), "");
}

TEST(AsciiTest, TrimmingTakesOnlyItsOwnBytesFromTheEnds) {
  struct Case {
    std::string_view text, blanks, leading_blanks, whitespace;
  };
  // In the fifth row the blanks stop at the carriage return in front and the line feed behind,
  // which only TrimWhitespace removes.
  const Case cases[] = {
      {"", "", "", ""},
      {" \t ", "", "", ""},
      {"\r\n", "\r\n", "\r\n", ""},
      {" a b\t", "a b", "a b\t", "a b"},
      {"\t\r a \n", "\r a \n", "\r a \n", "a"},
      {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrimBlanks(c.text), c.blanks) << '"' << c.text << '"';
    EXPECT_EQ(TrimLeadingBlanks(c.text), c.leading_blanks) << '"' << c.text << '"';
    EXPECT_EQ(TrimWhitespace(c.text), c.whitespace) << '"' << c.text << '"';
  }
}

// Every byte is classified: whitespace is exactly these four, nothing from 0x80 up.
TEST(AsciiTest, WhitespaceIsExactlyFourBytes) {
  std::string whitespace;
  // The counter is an int because an unsigned char would wrap from 255 to 0 and never end the
  // loop.
  for (int c = 0; c < 256; ++c) {
    if (IsWhitespace(static_cast<char>(c))) whitespace.push_back(static_cast<char>(c));
  }
  EXPECT_EQ(whitespace, "\t\n\r ");
}

}  // namespace
}  // namespace ascii
