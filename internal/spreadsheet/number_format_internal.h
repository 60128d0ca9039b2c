#pragma once

// The pieces of NumberFormat, private to the spreadsheet room: the decimal digits of a double
// (number_format_decimal.cpp), a format code compiled into sections of tokens
// (number_format_compiler.cpp) and a value rendered through one section
// (number_format_rendering.cpp); number_format.cpp picks the section a value is shown by, and
// number_format_builtins.cpp holds the codes of the built-in format ids. Everything here is a
// pure function of its arguments, safe to call from any thread.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/spreadsheet/number_format.h"

namespace spreadsheet {
namespace internal {

// Decimal digits of a double. Spreadsheets show at most 15 significant digits and round the
// decimal value half away from zero, so 2.675 with two decimals shows 2.68 although the double
// lies just below it. Working on the shortest round-trip digits gives exactly that.
struct Decimal {
  std::string digits;  // no leading or trailing zeros; empty for zero
  int point = 0;       // value = 0.digits x 10^point
};

// The digits of a magnitude, rounded to 15 significant digits; no digits for zero and for
// anything not finite and positive.
Decimal ToDecimal(double magnitude);
// Keeps `decimals` places after the point, rounding half away from zero.
void RoundToDecimals(Decimal* d, int decimals);
// The digits before the point, zeros filled in up to it; empty when the value is below 1.
std::string IntegerDigits(const Decimal& d);
// The first count digits after the point, with zeros where d has none.
std::string FractionDigits(const Decimal& d, int count);
// Appends "-" for a negative exponent, and "+" for another one when always.
void AppendExponentSign(int exponent, bool always, std::string* out);
// General shows up to 15 significant digits without trailing zeros, as LibreOffice does when
// the column is wide enough: scientific notation from 1E+15 on, and below 1E-4 unless the
// number has few digits and is not below 1E-9.
std::string GeneralText(double value);

// Compiled sections.

enum class TokenKind : uint8_t {
  kLiteral,
  kDigit,  // 0 # ? placeholder; symbol holds which, zone and index where it sits
  kPoint,  // decimal point
  kComma,  // until classified as grouping, scaling or literal
  kPercent,
  kExponent,  // E+ E- e+ e-; symbol holds the letter, count 1 when the plus sign shows
  kSlash,     // fraction bar once classified
  kText,      // @
  kGeneral,
  kYear,
  kMonth,
  kDay,
  kHour,
  kMinute,
  kSecond,
  kMonthOrMinute,
  kSecondFraction,
  kElapsedHours,
  kElapsedMinutes,
  kElapsedSeconds,
  kAmPm,       // count is the AmPmStyle
  kWeekdayCn,  // aaa, aaaa
};

enum AmPmStyle { kAmPmUpper, kAmPmLower, kApUpper, kApLower, kAmPmChinese };

enum Zone : uint8_t { kInteger, kDecimals, kExponentDigits, kNumerator, kDenominator, kZones };

struct Token {
  explicit Token(TokenKind k) : kind(k) {}

  TokenKind kind;
  char symbol = 0;
  uint8_t zone = 0;
  int count = 0;                    // run length, or placeholder index within its zone
  bool fraction_separator = false;  // literal between the whole number and the numerator
  bool fixed_denominator = false;   // literal digits under the fraction bar
  std::string text;
};

enum class Compare : uint8_t {
  kNone,
  kLess,
  kLessEqual,
  kGreater,
  kGreaterEqual,
  kEqual,
  kNotEqual
};

}  // namespace internal

// One part of a code between semicolons, compiled.
struct NumberFormatSection {
  std::vector<internal::Token> tokens;
  internal::Compare compare = internal::Compare::kNone;
  double operand = 0;

  bool is_date = false;
  bool has_text = false;  // holds @
  // Chinese numerals: [DBNum1] lower-case, [DBNum2] financial, [DBNum3] full-width digits; shown
  // only under the zh-CN locale tag ([$-804]), as in an en-US spreadsheet.
  int dbnum = 0;
  bool zh_cn = false;
  bool has_digits = false;

  // Number layout.
  std::vector<char> placeholders[internal::kZones];
  bool grouping = false;
  int shift = 0;  // powers of ten: +2 per %, -3 per scaling comma
  bool has_exponent = false;
  bool engineering = false;
  bool is_fraction = false;
  int64_t fixed_denominator = 0;

  // Date layout.
  bool twelve_hour = false;
  bool elapsed = false;
  int second_decimals = 0;

  bool Matches(double v) const {
    switch (compare) {
      case internal::Compare::kNone:
        return true;
      case internal::Compare::kLess:
        return v < operand;
      case internal::Compare::kLessEqual:
        return v <= operand;
      case internal::Compare::kGreater:
        return v > operand;
      case internal::Compare::kGreaterEqual:
        return v >= operand;
      case internal::Compare::kEqual:
        return v == operand;
      case internal::Compare::kNotEqual:
        return v != operand;
    }
    return true;
  }

  // The largest denominator a fraction section shows: its fixed one, or the largest that its
  // placeholders hold.
  int64_t MaxDenominator() const {
    if (fixed_denominator > 0) return fixed_denominator;
    int64_t largest = 1;
    for (size_t i = 0; i < std::min<size_t>(placeholders[internal::kDenominator].size(), 9); ++i)
      largest *= 10;
    return std::max<int64_t>(1, largest - 1);
  }

  // The value after percent signs and scaling commas.
  double Scaled(double magnitude) const { return magnitude * std::pow(10.0, shift); }

  // A condition that only negative numbers meet: such a section shows the magnitude.
  bool ForNegativesOnly() const {
    return (compare == internal::Compare::kLess && operand <= 0) ||
           (compare == internal::Compare::kLessEqual && operand < 0);
  }
};

namespace internal {

using Section = NumberFormatSection;

// The sections of a code, split at its unquoted semicolons and compiled. A code far longer
// than spreadsheets allow compiles as General.
std::vector<Section> CompileNumberFormat(std::string_view code);

// Rendering a value through a section.

// 10000-01-01: later serials are no dates.
constexpr double kLastSerial = 2958466;

// A number's magnitude as a number section shows it, with a minus sign before it when negative.
std::string RenderNumber(const Section& s, double magnitude, bool negative);
// A serial as a date section shows it.
std::string RenderDate(const Section& s, double serial, DateSystem date_system);
// A text value through a text section: its literals, and the text where it holds @.
std::string RenderText(const Section& s, std::string_view text);

}  // namespace internal
}  // namespace spreadsheet
