/*
 * Checks NumberFormat from the outside, by comparing the text it returns with the text expected.
 * Rows of code, value, expected text and date system feed one parameterized test, which compiles
 * the code afresh for its row and formats a single value with it. The rows are grouped into suites
 * by feature, and a functor derives a test name from the content of each row rather than from its
 * position. Plain tests after the tables cover text values, the General check, non-finite and huge
 * numbers, malformed and overlong codes, and the built-in ids. No state is shared between tests,
 * so they may run in any order.
 */
#include "internal/spreadsheet/number_format.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>

namespace spreadsheet {
namespace {

// One row of the tables. It stays an aggregate so that rows can be written as brace lists, and the
// pointers refer to string literals, so the copies gtest makes of a row remain valid for the whole
// run.
struct FormatCase {
  const char* code;
  double value;
  // The exact text expected, including trailing spaces; the comparison makes no allowance for
  // padding.
  const char* shown;
  // Comes last and has a default, so that only rows about the 1904 system need a fourth value.
  DateSystem dates = DateSystem::k1900;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of FormatCase.
// Without it a failure would print the raw bytes of the struct, pointers included. The value goes
// out with the stream's default six significant digits, so 43951.39583333334 reads as 43951.4.
void PrintTo(const FormatCase& c, std::ostream* os) {
  *os << "\"" << c.code << "\" with " << c.value;
}

// The fixture needs no set-up; it exists to tie the parameter type to TEST_P and to the suites
// below.
class NumberFormatTest : public testing::TestWithParam<FormatCase> {};

// Names a case after its code and value as far as they are letters and digits ("0_00_1234_5"),
// then a digest of the exact code, value and date system, so that codes told apart only by
// punctuation or Chinese text get names of their own, the same in every run.
struct FormatCaseName {
  // gtest accepts only ASCII letters, digits and underscores here and stops the program when two
  // names in a suite are equal. The readable part alone would clash: "#,##0" and "0" both shrink
  // to "0" for the same value. The digest tells them apart, but a row repeated exactly within one
  // suite gets the same name twice and is refused.
  std::string operator()(const testing::TestParamInfo<FormatCase>& info) const {
    const FormatCase& c = info.param;
    // Seventeen significant digits identify a double uniquely. The longest result, with sign,
    // point and a three-digit exponent, has 24 characters, so 32 bytes are enough.
    char exact_value[32];
    std::snprintf(exact_value, sizeof exact_value, "%.17g", c.value);
    // The zero bytes keep the fields apart: without them code "0" with value 12 and code "01" with
    // value 2 would both give "012". A code cannot contain such a byte itself, since it is read as
    // a C string.
    std::string exact = std::string(c.code) + '\0' + exact_value + '\0' +
                        (c.dates == DateSystem::k1904 ? "1904" : "1900");
    // A fixed hash instead of std::hash, whose results may differ between library implementations;
    // names have to stay stable for test filters. The unsigned 32-bit arithmetic wraps around by
    // design.
    std::uint32_t digest = 2166136261u;  // FNV-1a
    // The byte is unsigned so that the bytes of Chinese characters, all 0x80 or above, enter as
    // 128 to 255. A plain char may be signed and would be sign-extended, giving another digest on
    // another platform.
    for (unsigned char byte : exact) digest = (digest ^ byte) * 16777619u;
    char value[32];
    // The sign is dropped here because a "-" would turn into an underscore like any other
    // punctuation; the word "minus" below carries it instead.
    std::snprintf(value, sizeof value, "%g", std::abs(c.value));
    // For "0.00" and -2.5 this is "0.00 minus 2.5", which ends up as "0_00_minus_2_5" before the
    // digest.
    std::string readable = std::string(c.code) + (c.value < 0 ? " minus " : " ") + value;
    std::string name;
    for (unsigned char byte : readable) {
      // The range check comes first so that a byte of a multi-byte character is rejected whatever
      // the C locale makes of it. std::isalnum also needs a value in the range of unsigned char,
      // which the loop variable ensures.
      if (byte < 0x80 && std::isalnum(byte)) {
        name += static_cast<char>(byte);
      } else if (!name.empty() && name.back() != '_') {
        // A run of other characters becomes one underscore, and none is put at the start: "#,##0"
        // with 1234.5 gives "0_1234_5".
        name += '_';
      }
    }
    // Holds the underscore, eight hex digits and the terminator, ten bytes in all. The zero
    // padding keeps the suffix the same length for small digests.
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "_%08x", digest);
    return name + suffix;
  }
};

// Compiling and formatting are tested together, so a failing row does not tell which of the two
// went wrong. The comparison is between a std::string and a C string, thus by content and not by
// pointer.
TEST_P(NumberFormatTest, ShowsValueAsSpreadsheetDoes) {
  const FormatCase& c = GetParam();
  EXPECT_EQ(NumberFormat(c.code).Format(c.value, c.dates), c.shown);
}

INSTANTIATE_TEST_SUITE_P(
    General, NumberFormatTest,
    testing::Values(FormatCase{"General", 0, "0"}, FormatCase{"General", 10.0, "10"},
                    FormatCase{"General", 2.5, "2.5"}, FormatCase{"General", 0.1 + 0.2, "0.3"},
                    FormatCase{"General", -1, "-1"}, FormatCase{"General", 1234.5, "1234.5"},
                    FormatCase{"General", 13800138000, "13800138000"},
                    FormatCase{"General", 1e15, "1E+15"},
                    FormatCase{"General", 4.40300199001011e17, "4.40300199001011E+17"},
                    FormatCase{"General", 0.00001234, "0.00001234"},
                    FormatCase{"General", 1.0 / 3e5, "3.33333333333333E-06"},
                    FormatCase{"General", 1e-10, "1E-10"},
                    FormatCase{"General", -2e-9, "-0.000000002"},
                    FormatCase{"General", 1.0 / 3, "0.333333333333333"},
                    FormatCase{"general", 7, "7"}, FormatCase{"General\"台\"", 5, "5台"},
                    FormatCase{"G/通用格式", 3.5, "3.5"}, FormatCase{"@", 518000, "518000"}),
    FormatCaseName());

// Chinese numerals in dates and numbers, as LibreOffice Calc (en-US) shows them: written with
// each code into a workbook and converted to CSV headless. Without the zh-CN tag the numeral tag
// changes nothing.
INSTANTIATE_TEST_SUITE_P(
    ChineseNumerals, NumberFormatTest,
    testing::Values(
        FormatCase{"[DBNum1][$-804]yyyy\"年\"m\"月\"d\"日\"", 43831, "二〇二〇年一月一日"},
        FormatCase{"[DBNum1][$-804]yyyy\"年\"m\"月\"d\"日\"", 45678.25, "二〇二五年一月二十一日"},
        FormatCase{"[DBNum2][$-804]yyyy\"年\"m\"月\"d\"日\"", 43831, "贰零贰零年壹月壹日"},
        FormatCase{"[DBNum2][$-804]yyyy\"年\"m\"月\"d\"日\"", 45678.25, "贰零贰伍年壹月贰拾壹日"},
        FormatCase{"[DBNum3][$-804]yyyy\"年\"m\"月\"d\"日\"", 43831, "２０２０年１月１日"},
        FormatCase{"[DBNum3][$-804]yyyy\"年\"m\"月\"d\"日\"", 45678.25, "２０２５年１月２１日"},
        FormatCase{"[DBNum1]yyyy\"年\"m\"月\"d\"日\"", 43831, "2020年1月1日"},
        FormatCase{"[DBNum1]yyyy\"年\"m\"月\"d\"日\"", 45678.25, "2025年1月21日"},
        FormatCase{"[DBNum2]yyyy\"年\"m\"月\"d\"日\"", 43831, "2020年1月1日"},
        FormatCase{"[DBNum2]yyyy\"年\"m\"月\"d\"日\"", 45678.25, "2025年1月21日"},
        FormatCase{"[DBNum3]yyyy\"年\"m\"月\"d\"日\"", 43831, "2020年1月1日"},
        FormatCase{"[DBNum3]yyyy\"年\"m\"月\"d\"日\"", 45678.25, "2025年1月21日"},
        FormatCase{"[DBNum1][$-804]yyyy\"年\"mm\"月\"dd\"日\"", 43831, "二〇二〇年一月一日"},
        FormatCase{"[DBNum1][$-804]yyyy\"年\"mm\"月\"dd\"日\"", 45678.25, "二〇二五年一月二十一日"},
        FormatCase{"[DBNum1][$-804]yy\"年\"m\"月\"d\"日\"", 43831, "二〇年一月一日"},
        FormatCase{"[DBNum1][$-804]yy\"年\"m\"月\"d\"日\"", 45678.25, "二五年一月二十一日"},
        FormatCase{"[DBNum1][$-804]h\"时\"mm\"分\"ss\"秒\"", 43831, "〇时〇分〇秒"},
        FormatCase{"[DBNum1][$-804]h\"时\"mm\"分\"ss\"秒\"", 44927.5, "一十二时〇分〇秒"},
        FormatCase{"[DBNum1][$-804]h\"时\"mm\"分\"ss\"秒\"", 45678.25, "六时〇分〇秒"},
        FormatCase{"[DBNum2][$-804]h\"时\"mm\"分\"ss\"秒\"", 43831, "零时零分零秒"},
        FormatCase{"[DBNum2][$-804]h\"时\"mm\"分\"ss\"秒\"", 44927.5, "壹拾贰时零分零秒"},
        FormatCase{"[DBNum2][$-804]h\"时\"mm\"分\"ss\"秒\"", 45678.25, "陆时零分零秒"},
        FormatCase{"[DBNum1][$-804]m\"月\"d\"日\"", 43831, "一月一日"},
        FormatCase{"[DBNum1][$-804]m\"月\"d\"日\"", 45678.25, "一月二十一日"},
        FormatCase{"[DBNum1][$-804]aaaa", 43831, "星期三"},
        FormatCase{"[DBNum1][$-804]aaaa", 45678.25, "星期二"},
        FormatCase{"[DBNum1][$-804]yyyy\"年\"m\"月\"d\"日\" aaaa", 43831,
                   "二〇二〇年一月一日 星期三"},
        FormatCase{"[DBNum1][$-804]yyyy\"年\"m\"月\"d\"日\" aaaa", 45678.25,
                   "二〇二五年一月二十一日 星期二"},
        FormatCase{"[$-804]yyyy\"年\"m\"月\"d\"日\"", 43831, "2020年1月1日"},
        FormatCase{"[$-804]yyyy\"年\"m\"月\"d\"日\"", 45678.25, "2025年1月21日"},
        FormatCase{"[DBNum1][$-804]h:mm AM/PM", 43831, "一十二:〇 上午"},
        FormatCase{"[DBNum1][$-804]h:mm AM/PM", 44927.5, "一十二:〇 下午"},
        FormatCase{"[DBNum1][$-804]h:mm AM/PM", 45678.25, "六:〇 上午"},
        FormatCase{"[DBNum1][$-804]General", 12, "一十二"},
        FormatCase{"[DBNum1][$-804]General", 101, "一百〇一"},
        FormatCase{"[DBNum1][$-804]General", 1010, "一千〇一十"},
        FormatCase{"[DBNum1][$-804]General", 10010, "一万〇一十"},
        FormatCase{"[DBNum1][$-804]General", 1234.56, "一千二百三十四．五六"},
        FormatCase{"[DBNum1][$-804]General", -25, "-二十五"},
        FormatCase{"[DBNum1][$-804]General", 0.05, "〇．〇五"},
        FormatCase{"[DBNum2][$-804]General", 12, "壹拾贰"},
        FormatCase{"[DBNum2][$-804]General", 101, "壹佰零壹"},
        FormatCase{"[DBNum2][$-804]General", 1010, "壹仟零壹拾"},
        FormatCase{"[DBNum2][$-804]General", 10010, "壹万零壹拾"},
        FormatCase{"[DBNum2][$-804]General", 1234.56, "壹仟贰佰叁拾肆点伍陆"},
        FormatCase{"[DBNum2][$-804]General", -25, "-贰拾伍"},
        FormatCase{"[DBNum2][$-804]General", 0.05, "零点零伍"},
        FormatCase{"[DBNum3][$-804]General", 12, "１２"},
        FormatCase{"[DBNum3][$-804]General", 101, "１０１"},
        FormatCase{"[DBNum3][$-804]General", 1010, "１０１０"},
        FormatCase{"[DBNum3][$-804]General", 10010, "１００１０"},
        FormatCase{"[DBNum3][$-804]General", 1234.56, "１２３４．５６"},
        FormatCase{"[DBNum3][$-804]General", -25, "-２５"},
        FormatCase{"[DBNum3][$-804]General", 0.05, "０．０５"},
        FormatCase{"[DBNum1]General", 12, "12"}, FormatCase{"[DBNum2]General", 12, "12"},
        FormatCase{"[DBNum3]General", 12, "12"}, FormatCase{"[DBNum1][$-804]0", 0, "〇"},
        FormatCase{"[DBNum1][$-804]0", 10, "一十"}, FormatCase{"[DBNum1][$-804]0", 12, "一十二"},
        FormatCase{"[DBNum1][$-804]0", 20, "二十"}, FormatCase{"[DBNum1][$-804]0", 100, "一百"},
        FormatCase{"[DBNum1][$-804]0", 101, "一百〇一"},
        FormatCase{"[DBNum1][$-804]0", 1000, "一千"},
        FormatCase{"[DBNum1][$-804]0", 1010, "一千〇一十"},
        FormatCase{"[DBNum1][$-804]0", 10000, "一万"},
        FormatCase{"[DBNum1][$-804]0", 10010, "一万〇一十"},
        FormatCase{"[DBNum1][$-804]0", 100000, "一十万"},
        FormatCase{"[DBNum1][$-804]0", 100000001, "一亿〇一"},
        FormatCase{"[DBNum1][$-804]0", 123456789, "一亿二千三百四十五万六千七百八十九"},
        FormatCase{"[DBNum1][$-804]0", 1234.56, "一千二百三十五"},
        FormatCase{"[DBNum1][$-804]0", -25, "－二十五"}, FormatCase{"[DBNum1][$-804]0", 0.05, "〇"},
        FormatCase{"[DBNum1][$-804]0", 1e12, "一兆"}, FormatCase{"[DBNum1][$-804]0", 20.1, "二十"},
        FormatCase{"[DBNum2][$-804]0", 0, "零"}, FormatCase{"[DBNum2][$-804]0", 10, "壹拾"},
        FormatCase{"[DBNum2][$-804]0", 12, "壹拾贰"}, FormatCase{"[DBNum2][$-804]0", 20, "贰拾"},
        FormatCase{"[DBNum2][$-804]0", 100, "壹佰"},
        FormatCase{"[DBNum2][$-804]0", 101, "壹佰零壹"},
        FormatCase{"[DBNum2][$-804]0", 1000, "壹仟"},
        FormatCase{"[DBNum2][$-804]0", 1010, "壹仟零壹拾"},
        FormatCase{"[DBNum2][$-804]0", 10000, "壹万"},
        FormatCase{"[DBNum2][$-804]0", 10010, "壹万零壹拾"},
        FormatCase{"[DBNum2][$-804]0", 100000, "壹拾万"},
        FormatCase{"[DBNum2][$-804]0", 100000001, "壹亿零壹"},
        FormatCase{"[DBNum2][$-804]0", 123456789, "壹亿贰仟叁佰肆拾伍万陆仟柒佰捌拾玖"},
        FormatCase{"[DBNum2][$-804]0", 1234.56, "壹仟贰佰叁拾伍"},
        FormatCase{"[DBNum2][$-804]0", -25, "负贰拾伍"}, FormatCase{"[DBNum2][$-804]0", 0.05, "零"},
        FormatCase{"[DBNum2][$-804]0", 1e12, "壹兆"}, FormatCase{"[DBNum2][$-804]0", 20.1, "贰拾"},
        FormatCase{"[DBNum3][$-804]0", 12, "１２"}, FormatCase{"[DBNum3][$-804]0", 101, "１０１"},
        FormatCase{"[DBNum3][$-804]0", 1010, "１０１０"},
        FormatCase{"[DBNum3][$-804]0", 10010, "１００１０"},
        FormatCase{"[DBNum3][$-804]0", 1234.56, "１２３５"},
        FormatCase{"[DBNum3][$-804]0", -25, "－２５"}, FormatCase{"[DBNum3][$-804]0", 0.05, "０"},
        FormatCase{"[DBNum1][$-804]0.00", 12, "一十二．〇〇"},
        FormatCase{"[DBNum1][$-804]0.00", 101, "一百〇一．〇〇"},
        FormatCase{"[DBNum1][$-804]0.00", 1010, "一千〇一十．〇〇"},
        FormatCase{"[DBNum1][$-804]0.00", 10010, "一万〇一十．〇〇"},
        FormatCase{"[DBNum1][$-804]0.00", 1234.56, "一千二百三十四．五六"},
        FormatCase{"[DBNum1][$-804]0.00", -25, "－二十五．〇〇"},
        FormatCase{"[DBNum1][$-804]0.00", 0.05, "〇．〇五"},
        FormatCase{"[DBNum2][$-804]0.00", 12, "壹拾贰点零零"},
        FormatCase{"[DBNum2][$-804]0.00", 101, "壹佰零壹点零零"},
        FormatCase{"[DBNum2][$-804]0.00", 1010, "壹仟零壹拾点零零"},
        FormatCase{"[DBNum2][$-804]0.00", 10010, "壹万零壹拾点零零"},
        FormatCase{"[DBNum2][$-804]0.00", 1234.56, "壹仟贰佰叁拾肆点伍陆"},
        FormatCase{"[DBNum2][$-804]0.00", -25, "负贰拾伍点零零"},
        FormatCase{"[DBNum2][$-804]0.00", 0.05, "零点零伍"},
        FormatCase{"[DBNum2][$-804]#,##0.00", 12, "壹拾贰点零零"},
        FormatCase{"[DBNum2][$-804]#,##0.00", 101, "壹佰零壹点零零"},
        FormatCase{"[DBNum2][$-804]#,##0.00", 1010, "壹仟零壹拾点零零"},
        FormatCase{"[DBNum2][$-804]#,##0.00", 10010, "壹万零壹拾点零零"},
        FormatCase{"[DBNum2][$-804]#,##0.00", 1234.56, "壹仟贰佰叁拾肆点伍陆"},
        FormatCase{"[DBNum2][$-804]#,##0.00", -25, "负贰拾伍点零零"},
        FormatCase{"[DBNum2][$-804]#,##0.00", 0.05, "零点零伍"},
        FormatCase{"[DBNum1][$-804]#,##0", 12, "一十二"},
        FormatCase{"[DBNum1][$-804]#,##0", 101, "一百〇一"},
        FormatCase{"[DBNum1][$-804]#,##0", 1010, "一千〇一十"},
        FormatCase{"[DBNum1][$-804]#,##0", 10010, "一万〇一十"},
        FormatCase{"[DBNum1][$-804]#,##0", 1234.56, "一千二百三十五"},
        FormatCase{"[DBNum1][$-804]#,##0", -25, "－二十五"},
        FormatCase{"[DBNum1][$-804]#,##0", 0.05, "〇"},
        FormatCase{"[DBNum2][$-804]0\"元\"", 12, "壹拾贰元"},
        FormatCase{"[DBNum2][$-804]0\"元\"", 101, "壹佰零壹元"},
        FormatCase{"[DBNum2][$-804]0\"元\"", 1010, "壹仟零壹拾元"},
        FormatCase{"[DBNum2][$-804]0\"元\"", 10010, "壹万零壹拾元"},
        FormatCase{"[DBNum2][$-804]0\"元\"", 1234.56, "壹仟贰佰叁拾伍元"},
        FormatCase{"[DBNum2][$-804]0\"元\"", -25, "负贰拾伍元"},
        FormatCase{"[DBNum2][$-804]0\"元\"", 0.05, "零元"},
        FormatCase{"[DBNum1][$-804]0%", 12, "一千二百%"},
        FormatCase{"[DBNum1][$-804]0%", 101, "一万〇一百%"},
        FormatCase{"[DBNum1][$-804]0%", 1010, "一十万一千%"},
        FormatCase{"[DBNum1][$-804]0%", 10010, "一百万一千%"},
        FormatCase{"[DBNum1][$-804]0%", 1234.56, "一十二万三千四百五十六%"},
        FormatCase{"[DBNum1][$-804]0%", -25, "－二千五百%"},
        FormatCase{"[DBNum1][$-804]0%", 0.05, "五%"},
        FormatCase{"[DBNum1][$-804]000", 12, "一十二"},
        FormatCase{"[DBNum1][$-804]000", 101, "一百〇一"},
        FormatCase{"[DBNum1][$-804]000", 1010, "一千〇一十"},
        FormatCase{"[DBNum1][$-804]000", 10010, "一万〇一十"},
        FormatCase{"[DBNum1][$-804]000", 1234.56, "一千二百三十五"},
        FormatCase{"[DBNum1][$-804]000", 0.05, "〇"},
        FormatCase{"[DBNum1][$-804]0", 100001, "一十万〇一"},
        FormatCase{"[DBNum1][$-804]0", 100001000, "一亿〇一千"},
        FormatCase{"[DBNum1][$-804]0", 1000000010, "一十亿〇一十"},
        FormatCase{"[DBNum2][$-804]0", 200300, "贰拾万零叁佰"},
        FormatCase{"[DBNum3][$-804]#,##0", 1234567, "１，２３４，５６７"},
        FormatCase{"[DBNum3][$-804]yyyy\"年\"mm\"月\"dd\"日\"", 43831, "２０２０年０１月０１日"},
        FormatCase{"[DBNum2][$-804]#,##0.00\"元\"", 1234567.891,
                   "壹佰贰拾叁万肆仟伍佰陆拾柒点捌玖元"},
        FormatCase{"[DBNum1][$-804]General", 1.2345678901234567e16,
                   "一．二三四五六七八九〇一二三四六E+一十六"},
        FormatCase{"[DBNum2][$-804]0.0%", 0.1234, "壹拾贰点叁%"},
        FormatCase{"[DBNum1][$-804]yyyy\"年\"m\"月\"", 45678, "二〇二五年一月"},
        FormatCase{"[DBNum2][$-804]m\"月\"d\"日\"", 45678, "壹月贰拾壹日"},
        FormatCase{"[DBNum3][$-804]General", -1.5, "-１．５"},
        FormatCase{"[DBNum3][$-804]0.00", -1.5, "－１．５０"}),
    FormatCaseName());

// Rounding works on the decimal digits, half away from zero: 1.005 gives 1.01 although the double
// lies just below it, and 9.995 carries into a new digit, 10.00. For a missing digit "0" shows a
// zero, "?" a space and "#" nothing, but the point stays, hence "5." for 5 under "#.##". An
// escaped percent sign is a plain literal, so 5 stays 5.0 and is not multiplied by 100. The sign
// is decided after rounding: -0.0006 keeps it with three decimals because it becomes -0.001.
INSTANTIATE_TEST_SUITE_P(
    Fixed, NumberFormatTest,
    testing::Values(FormatCase{"0.00", 3.1, "3.10"}, FormatCase{"0.00", 2.675, "2.68"},
                    FormatCase{"0.00", 1.005, "1.01"}, FormatCase{"0.00", -2.5, "-2.50"},
                    FormatCase{"0.00", 9.995, "10.00"}, FormatCase{"0", 2.5, "3"},
                    FormatCase{"0", -2.5, "-3"}, FormatCase{"0", 0.4, "0"},
                    FormatCase{"000000", 123, "000123"}, FormatCase{"#.##", 0.5, ".5"},
                    FormatCase{"#.##", 5, "5."}, FormatCase{"0.0#", 1.5, "1.5"},
                    FormatCase{"0.0?", 1.5, "1.5 "}, FormatCase{".00", 1.5, "1.50"},
                    FormatCase{"#", 0, ""}, FormatCase{"000-0000", 5551234, "555-1234"},
                    FormatCase{"0.00\"元\"", 12.5, "12.50元"}, FormatCase{"0.0\\%", 5, "5.0%"},
                    // Negatives that round to zero lose their sign.
                    FormatCase{"0.000", -1.8e-16, "0.000"}, FormatCase{"0.000", -0.0006, "-0.001"},
                    FormatCase{"0", -0.4, "0"}, FormatCase{"#", -0.2, ""},
                    FormatCase{"0.0%", -0.00001, "0.0%"}, FormatCase{"# ?/?", -0.001, "0    "},
                    FormatCase{"?/?", -0.001, "0/1"}),
    FormatCaseName());

// A comma between placeholders groups digits, while one after the last placeholder divides by a
// thousand. "#,##0," therefore takes 1234567 to 1234.567, rounds that to 1235 and shows "1,235".
// Rounding comes before grouping, or 999.5 would miss the separator in "1,000". Padding zeros are
// grouped as well, so 5 under "0,000" shows "0,005".
INSTANTIATE_TEST_SUITE_P(
    ThousandsAndScaling, NumberFormatTest,
    testing::Values(FormatCase{"#,##0", 1234567, "1,234,567"},
                    FormatCase{"#,##0", -1234567, "-1,234,567"}, FormatCase{"#,##0", 0, "0"},
                    FormatCase{"#,##0", 999.5, "1,000"}, FormatCase{"#,##0", 12, "12"},
                    FormatCase{"#,##0.00", 1234567.891, "1,234,567.89"},
                    FormatCase{"#,##0,", 1234567, "1,235"}, FormatCase{"0.0,,", 1234567, "1.2"},
                    FormatCase{"#,##0,,\"M\"", 25000000, "25M"}, FormatCase{"0,000", 5, "0,005"}),
    FormatCaseName());

// When rounding lifts the mantissa to ten, the exponent has to follow: 9.999 becomes 10.00 and
// then 1.00E+01. Three integer placeholders, as in "##0.0E+0", keep the exponent a multiple of
// three, so 12345 shows as 12.3E+3 and not 1.2E+4. "E-" omits the plus sign of an exponent, and
// the case of the letter is kept. Zero gets the exponent 0.
INSTANTIATE_TEST_SUITE_P(
    PercentAndScientific, NumberFormatTest,
    testing::Values(
        FormatCase{"0%", 0.35, "35%"}, FormatCase{"0.0%", 0.125, "12.5%"},
        FormatCase{"0.00%", 0.5, "50.00%"}, FormatCase{"0%", -0.5, "-50%"},
        FormatCase{"0.00E+00", 12345, "1.23E+04"}, FormatCase{"0.00E+00", 1000, "1.00E+03"},
        FormatCase{"0.00E+00", 0.00012, "1.20E-04"}, FormatCase{"0.00E+00", 9.999, "1.00E+01"},
        FormatCase{"0.00E+00", 0, "0.00E+00"}, FormatCase{"0.00E+00", -12345, "-1.23E+04"},
        FormatCase{"##0.0E+0", 12345, "12.3E+3"}, FormatCase{"##0.0E+0", 0.0012345, "1.2E-3"},
        FormatCase{"0.0E-0", 12345, "1.2E4"}, FormatCase{"0.0e+00", 12345, "1.2e+04"}),
    FormatCaseName());

// With one denominator digit 0.3 shows 2/7, the closest fraction available. 2.999 rounds up to a
// whole 3, and four spaces then replace the separator, numerator, bar and denominator so that
// columns stay aligned. Numerators are padded on the left and denominators on the right, as in "2
// 3/4 ". A fixed denominator is not reduced, so 1.25 shows 2/8. Without a place for the whole
// number it goes into the numerator: 3/2. The backslashes in "?\?/" only stop compilers from
// reading a trigraph.
INSTANTIATE_TEST_SUITE_P(
    Fractions, NumberFormatTest,
    testing::Values(FormatCase{"# ?/?", 1.5, "1 1/2"}, FormatCase{"# ?/?", 0.5, "1/2"},
                    FormatCase{"# ?/?", -1.5, "-1 1/2"}, FormatCase{"# ?/?", 1.0, "1    "},
                    FormatCase{"# ?/?", 0.3, "2/7"}, FormatCase{"# ?/?", 2.999, "3    "},
                    FormatCase{"# ?\?/?\?", 2.75, "2  3/4 "}, FormatCase{"?/?", 1.5, "3/2"},
                    FormatCase{"# ?/8", 1.25, "1 2/8"}, FormatCase{"0 ?/?", 0.5, "0 1/2"},
                    FormatCase{"# ?\?\?/?\?\?", 3.14159265358979, "3  16/113"},
                    FormatCase{"?/?", 0.999, "1/1"}),
    FormatCaseName());

// A section meant for negatives shows the magnitude and brings its own sign, so -5 under "0;(0)"
// is "(5)"; the same holds for the condition [<0], where -2 shows "2.0". In "0.00;@" the last
// section is for text, which leaves one number section, and that one adds the minus itself. An
// empty section shows nothing. Conditions are tried in order, and a value that meets none takes
// the last section: 50 in the [>100] rows.
INSTANTIATE_TEST_SUITE_P(
    Sections, NumberFormatTest,
    testing::Values(FormatCase{"0;-0;\"zero\"", 0, "zero"}, FormatCase{"0;(0)", -5, "(5)"},
                    FormatCase{"0;-0;;@", 0, ""}, FormatCase{"0.00;@", -1, "-1.00"},
                    FormatCase{"#,##0.00_);(#,##0.00)", 1234.5, "1,234.50 "},
                    FormatCase{"#,##0.00_);[Red](#,##0.00)", -1234.5, "(1,234.50)"},
                    FormatCase{"[>100]\"big\";[<0]\"neg\";0", 150, "big"},
                    FormatCase{"[>100]\"big\";[<0]\"neg\";0", -5, "neg"},
                    FormatCase{"[>100]\"big\";[<0]\"neg\";0", 50, "50"},
                    FormatCase{"[<=9999999]###-####;(###) ###-####", 5551234, "555-1234"},
                    FormatCase{"[<=9999999]###-####;(###) ###-####", 8005551234, "(800) 555-1234"},
                    FormatCase{"[<0]0.0;0", -2, "2.0"}, FormatCase{"[Red]0.00", 1.5, "1.50"},
                    FormatCase{"[Color10]0", 3, "3"}),
    FormatCaseName());

INSTANTIATE_TEST_SUITE_P(
    CurrencyAndSpacing, NumberFormatTest,
    testing::Values(FormatCase{"\"¥\"#,##0.00", 1234.5, "¥1,234.50"},
                    FormatCase{"[$¥-804]#,##0.00", 1234.5, "¥1,234.50"},
                    FormatCase{"[$$-409]#,##0.00;[RED]\\-[$$-409]#,##0.00", 12.5, "$12.50"},
                    FormatCase{"[$$-409]#,##0.00;[RED]\\-[$$-409]#,##0.00", -12.5, "-$12.50"},
                    FormatCase{"[$USD] 0", 3, "USD 3"}, FormatCase{"\"$\"#,##0", -5, "-$5"},
                    FormatCase{"* #,##0", 1234, "1,234"},
                    FormatCase{"_(\"$\"* #,##0.00_);_(\"$\"* (#,##0.00);_(\"$\"* \"-\"??_);_(@_)",
                               1234.5, " $1,234.50 "},
                    FormatCase{"_(\"$\"* #,##0.00_);_(\"$\"* (#,##0.00);_(\"$\"* \"-\"??_);_(@_)",
                               -1234.5, " $(1,234.50)"},
                    FormatCase{"_(\"$\"* #,##0.00_);_(\"$\"* (#,##0.00);_(\"$\"* \"-\"??_);_(@_)",
                               0, " $-   "}),
    FormatCaseName());

// Serials 59, 60 and 61 surround the leap day that never was: counting must not skip 60, or later
// dates would be off by one. Serial 0 shows day 00 in the 1900 system but is a real date in the
// 1904 one. A negative serial is no date and falls back to the plain number. The two systems are
// 1462 days apart, so 43951 in the 1904 system is the same day as 45413 in the 1900 one. In
// "yyyy-mm-dd hh:mm" the first "mm" is the month and the second the minute.
INSTANTIATE_TEST_SUITE_P(
    Dates, NumberFormatTest,
    testing::Values(
        FormatCase{"yyyy-mm-dd", 45413, "2024-05-01"},
        FormatCase{"yyyy\\-mm\\-dd", 45413, "2024-05-01"},
        FormatCase{"m/d/yyyy", 45413, "5/1/2024"}, FormatCase{"mm/dd/yy", 45413, "05/01/24"},
        FormatCase{"yyyy/m/d", 45413, "2024/5/1"}, FormatCase{"d-mmm-yy", 45413, "1-May-24"},
        FormatCase{"mmmm d, yyyy", 45413, "May 1, 2024"}, FormatCase{"mmmmm", 45413, "M"},
        FormatCase{"dddd", 45413, "Wednesday"}, FormatCase{"ddd dd", 45413, "Wed 01"},
        FormatCase{"yyyy\"年\"m\"月\"d\"日\"", 36525, "1999年12月31日"},
        FormatCase{"yyyy年m月d日", 36525, "1999年12月31日"}, FormatCase{"aaaa", 45413, "星期三"},
        FormatCase{"yyyy-mm-dd", 60, "1900-02-29"}, FormatCase{"yyyy-mm-dd", 59, "1900-02-28"},
        FormatCase{"yyyy-mm-dd", 61, "1900-03-01"}, FormatCase{"yyyy-mm-dd", 1, "1900-01-01"},
        FormatCase{"yyyy-mm-dd", 0, "1900-01-00"}, FormatCase{"yyyy-mm-dd", -1, "-1"},
        FormatCase{"yyyy-mm-dd", 43951, "2024-05-01", DateSystem::k1904},
        FormatCase{"yyyy-mm-dd", 0, "1904-01-01", DateSystem::k1904},
        FormatCase{"yyyy-mm-dd hh:mm", 43951.39583333334, "2024-05-01 09:30", DateSystem::k1904},
        FormatCase{"[$-F800]dddd, mmmm dd, yyyy", 45413, "Wednesday, May 01, 2024"}),
    FormatCaseName());

// Times are rounded, not cut off: 0.395833333333333 is a hair below 9:30 and would otherwise show
// 09:29:59. Rounding can pass midnight, so 0.99999999 of a day shows 0:00:00. Bracketed units run
// on past their usual limit, 36 hours for 1.5 days and 90 minutes for 0.0625, and accept a
// negative value, unlike dates. Second decimals keep the fraction: 1.5 / 86400 is a second and a
// half. On the twelve-hour clock hour 0 shows as 12.
INSTANTIATE_TEST_SUITE_P(
    Times, NumberFormatTest,
    testing::Values(FormatCase{"yyyy-mm-dd h:mm:ss", 45413.39583333334, "2024-05-01 9:30:00"},
                    FormatCase{"hh:mm:ss\\ AM/PM", 0.395833333333333, "09:30:00 AM"},
                    FormatCase{"h:mm AM/PM", 0.6458333333333334, "3:30 PM"},
                    FormatCase{"h:mm am/pm", 0.6458333333333334, "3:30 pm"},
                    FormatCase{"h:mm A/P", 0, "12:00 A"},
                    FormatCase{"h:mm:ss", 0.5869097222222223, "14:05:09"},
                    FormatCase{"h:mm:ss", 0.99999999, "0:00:00"},
                    FormatCase{"h:mm", 0.999999, "0:00"}, FormatCase{"[h]:mm:ss", 1.5, "36:00:00"},
                    FormatCase{"[mm]:ss", 0.0625, "90:00"}, FormatCase{"[h]:mm", -0.5, "-12:00"},
                    FormatCase{"mm:ss.0", 1.5 / 86400, "00:01.5"},
                    FormatCase{"h:mm:ss.00", 0.25 + 1.25 / 86400, "6:00:01.25"},
                    FormatCase{"上午/下午h\"时\"mm\"分\"", 0.6458333333333334, "下午3时30分"},
                    FormatCase{"h\"时\"mm\"分\"ss\"秒\"", 0.5869097222222223, "14时05分09秒"}),
    FormatCaseName());

TEST(NumberFormatText, TextGoesThroughTheTextSectionOnly) {
  EXPECT_EQ(NumberFormat("@").FormatText("abc"), "abc");
  EXPECT_EQ(NumberFormat("0.00").FormatText("abc"), "abc");
  // Text that looks like a number is not converted, even under a date code.
  EXPECT_EQ(NumberFormat("yyyy-mm-dd").FormatText("3.10"), "3.10");
  EXPECT_EQ(NumberFormat("0;-0;0;\"<\"@\">\"").FormatText("x"), "<x>");
  // The semicolon at the end creates an empty fourth section, which hides the text. This differs
  // from a code without a text section, which passes the text through.
  EXPECT_EQ(NumberFormat("0;-0;0;").FormatText("hidden"), "");
  // The text section of this accounting format reserves the width of a bracket on either side,
  // hence the two spaces.
  EXPECT_EQ(NumberFormat(BuiltinNumberFormat(44)).FormatText("abc"), " abc ");
}

// The counterpart of the test above: a positive number takes the first section of the same code,
// and the brackets around "@" do not appear.
TEST(NumberFormatText, NumbersIgnoreTheTextSection) {
  EXPECT_EQ(NumberFormat("0;-0;0;\"<\"@\">\"").Format(7, DateSystem::k1900), "7");
}

// The keyword is recognised in any letter case. A code with a second section is no longer General,
// even though both of its sections use the keyword, because the section shown then depends on the
// sign.
TEST(NumberFormatGeneral, OnlyTheGeneralCodeIsGeneral) {
  EXPECT_TRUE(NumberFormat().IsGeneral());
  EXPECT_TRUE(NumberFormat("GENERAL").IsGeneral());
  EXPECT_FALSE(NumberFormat("0").IsGeneral());
  EXPECT_FALSE(NumberFormat("General;-General").IsGeneral());
}

// Neither infinity nor NaN has digits or a date to show, so both give the error text, under
// General as under a date code.
TEST(NumberFormatGeneral, NonFiniteValuesShowAnError) {
  EXPECT_EQ(NumberFormat().Format(std::numeric_limits<double>::infinity(), DateSystem::k1900),
            "#NUM!");
  EXPECT_EQ(
      NumberFormat("yyyy").Format(std::numeric_limits<double>::quiet_NaN(), DateSystem::k1900),
      "#NUM!");
}

TEST(NumberFormatRobustness, MalformedCodesStillFormat) {
  // Unclosed quotes and brackets, stray escapes, empty code: no crash, some text.
  for (const char* code :
       {"\"unclosed", "[Red", "0.00\\", "_", "*", "", ";;;;;", "[<>]0", "0/", "/0", "E+", "0E+",
        "#,##0,,,,,,,,,,,,,,,,,,,,,", "[h", "yyyy\"", "0.0.0.0", "?\?/?\?/?\?"}) {
    // Compiled once and then used for all the calls below, which also shows that one format can be
    // applied repeatedly.
    NumberFormat format(code);
    // The three numbers take different paths: an ordinary positive one, a negative one, and one
    // far beyond the last date serial and the range of a 64-bit integer. The results are dropped,
    // since the test is about the calls returning at all.
    format.Format(1234.5678, DateSystem::k1900);
    format.Format(-0.5, DateSystem::k1900);
    format.Format(1e300, DateSystem::k1900);
    format.FormatText("text");
  }
}

TEST(NumberFormatRobustness, OverlongCodesAreGeneral) {
  // Were the code compiled as written, this would show 1998 zeros followed by 13; "12.5" proves
  // the fallback to General.
  EXPECT_EQ(NumberFormat(std::string(2000, '0')).Format(12.5, DateSystem::k1900), "12.5");
  // 200 characters are still within the limit. 12.5 rounds to 13, which fills two of the 200
  // places, and zeros fill the other 198. The two checks leave the exact limit open between 200
  // and 2000.
  EXPECT_EQ(NumberFormat(std::string(200, '0')).Format(12.5, DateSystem::k1900),
            std::string(198, '0') + "13");
}

TEST(NumberFormatRobustness, HugeValuesStayBounded) {
  // 1e20 is more than a 64-bit integer can hold, so the integer part has to come from decimal
  // digits and not from a cast.
  EXPECT_EQ(NumberFormat("0").Format(1e20, DateSystem::k1900), "100000000000000000000");
  // The serial lies beyond kLastSerial, 2958466, so the value is shown as a plain number.
  EXPECT_EQ(NumberFormat("yyyy-mm-dd").Format(1e12, DateSystem::k1900), "1000000000000");
  // The whole number may be of any size here, as only the fraction below 1 needs integer
  // arithmetic; the four spaces stand for the empty fraction.
  EXPECT_EQ(NumberFormat("# ?/?").Format(1e20, DateSystem::k1900), "100000000000000000000    ");
  // Without a whole-number place the numerator itself would be 1e20, too large for 64 bits, so
  // General takes over. The next check does the same with a fixed denominator.
  EXPECT_EQ(NumberFormat("?/?").Format(1e20, DateSystem::k1900), "1E+20");
  EXPECT_EQ(NumberFormat("?/8").Format(1e300, DateSystem::k1900), "1E+300");
  // 200 percent signs shift the value by 400 powers of ten, which overflows a double to infinity;
  // the unscaled value is shown instead.
  EXPECT_EQ(NumberFormat("# ?/?" + std::string(200, '%')).Format(5, DateSystem::k1900), "5");
  // Nine places are the most that MaxDenominator counts. The 20 spaces are the separator, nine
  // numerator places, the bar and nine denominator places. The 300 zeros come from the shortest
  // decimal digits; the exact value of the double would have other digits there.
  EXPECT_EQ(NumberFormat("# " + std::string(9, '?') + "/" + std::string(9, '?'))
                .Format(1e300, DateSystem::k1900),
            "1" + std::string(300, '0') + std::string(20, ' '));
}

// The ids are checked in two ways: directly where the code itself matters, and through a formatted
// date for the Chinese ones, so that their codes may be spelled differently as long as the shown
// text is the same.
TEST(BuiltinNumberFormat, KnowsLocaleAndChineseIds) {
  EXPECT_EQ(BuiltinNumberFormat(0), "General");
  EXPECT_EQ(BuiltinNumberFormat(14), "m/d/yyyy");
  EXPECT_EQ(BuiltinNumberFormat(49), "@");
  EXPECT_EQ(NumberFormat(BuiltinNumberFormat(31)).Format(45413, DateSystem::k1900), "2024年5月1日");
  EXPECT_EQ(NumberFormat(BuiltinNumberFormat(58)).Format(45413, DateSystem::k1900), "5月1日");
  // An id without a code gives an empty string rather than an error. 23 is a gap within the
  // built-in range, and 164 is where the formats defined by a workbook itself begin.
  EXPECT_EQ(BuiltinNumberFormat(23), "");
  EXPECT_EQ(BuiltinNumberFormat(164), "");
}

}  // namespace
}  // namespace spreadsheet
