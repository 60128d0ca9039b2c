/*
 * Turns a value and one compiled section into the text a cell shows. A number is first laid out:
 * its digits are rounded and dealt out to the section's placeholders, zone by zone; then a walk
 * over the tokens joins those pieces with the literals, signs and marks. A date is rounded once to
 * the finest time unit the section shows and split into calendar and clock parts, which the token
 * walk then prints. Chinese numerals come last for numbers, as a pass over the finished Western
 * text, but part by part for dates. Text values only pass through literals and @.
 */
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "internal/clock/calendar.h"
#include "internal/spreadsheet/number_format_internal.h"

namespace spreadsheet::internal {
namespace {

// Calendar.

using clock_time::CivilDate;
using clock_time::CivilFromDays;

// Subtracted from a serial to get days since 1970-01-01: 45413 - 25569 = 19844, which is
// 2024-05-01.
constexpr int64_t kDays1899To1970 = 25569;  // 1899-12-30 to 1970-01-01
// Added to a 1904 serial to get the 1900 one, so that one conversion serves both systems: 43951 +
// 1462 = 45413.
constexpr int64_t kDays1900To1904 = 1462;   // serial of 1904-01-01 in the 1900 system

// The 1900 system counts 1900-02-29, so serials before it are one day off the calendar.
CivilDate DateFromSerial1900(int64_t serial) {
  // Day 0 and 1900-02-29 are in no calendar, so both are written out here and not asked of
  // CivilFromDays. Around them the two formulas meet without a gap: 59 gives 1900-02-28 and 61
  // gives 1900-03-01.
  if (serial == 0) return {1900, 1, 0};
  if (serial == 60) return {1900, 2, 29};
  if (serial < 60) return CivilFromDays(serial - kDays1899To1970 + 1);
  return CivilFromDays(serial - kDays1899To1970);
}

constexpr const char* kMonthNames[] = {"January",   "February", "March",    "April",
                                       "May",       "June",     "July",     "August",
                                       "September", "October",  "November", "December"};
// Sunday comes first because RenderDate counts weekdays from Sunday as 0; kChineseDayNames must
// keep the same order.
constexpr const char* kDayNames[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};
constexpr const char* kChineseDayNames[] = {"日", "一", "二", "三", "四", "五", "六"};

// Fills placeholders read from the right: missing digits become '0', a blank or nothing, and
// the leftmost placeholder takes every digit left over.
std::vector<std::string> FillFromRight(std::string_view digits, const std::vector<char>& slots,
                                       bool grouping) {
  // One string per placeholder, so that literals between placeholders can be put in later. With
  // grouping, 1234567 under #,##0 becomes "1,234,", "5", "6", "7". Without placeholders the digits
  // are dropped, and the caller has to show them itself.
  std::vector<std::string> out(slots.size());
  int next = static_cast<int>(digits.size()) - 1;
  int emitted = 0;
  for (int i = static_cast<int>(slots.size()) - 1; i >= 0; --i) {
    std::string reversed;
    auto put_digit = [&](char c) {
      // The separator goes in before every fourth digit counted from the right. Padding zeros
      // count as digits, so 5 under 0,000 gives 0,005; the blank of a ? does not.
      if (grouping && emitted > 0 && emitted % 3 == 0) reversed.push_back(',');
      reversed.push_back(c);
      ++emitted;
    };
    if (next >= 0) {
      put_digit(digits[next--]);
    } else if (slots[i] == '0') {
      put_digit('0');
    } else if (slots[i] == '?') {
      reversed.push_back(' ');
    }
    if (i == 0) {
      while (next >= 0) put_digit(digits[next--]);
    }
    // The text was gathered from the right, so it is turned round here.
    out[i].assign(reversed.rbegin(), reversed.rend());
  }
  return out;
}

// Fills placeholders read from the left; the last one takes every digit left over.
std::vector<std::string> FillFromLeft(std::string_view digits, const std::vector<char>& slots) {
  std::vector<std::string> out(slots.size());
  size_t next = 0;
  for (size_t i = 0; i < slots.size(); ++i) {
    if (next < digits.size()) {
      // The last slot takes the rest of the digits; an earlier one takes a single digit. A 4 under
      // two ? slots gives "4" and " ", which keeps short denominators against the fraction bar.
      out[i] = digits.substr(next, i + 1 == slots.size() ? std::string_view::npos : 1);
      next += out[i].size();
    } else if (slots[i] == '0') {
      out[i] = "0";
    } else if (slots[i] == '?') {
      out[i] = " ";
    }
  }
  return out;
}

// Decimal places: trailing zeros under # vanish and under ? turn blank.
std::vector<std::string> FillDecimals(std::string_view digits, const std::vector<char>& slots) {
  std::vector<std::string> out(slots.size());
  // Needs at least as many digits as slots; callers ask FractionDigits for exactly that number.
  for (size_t i = 0; i < slots.size(); ++i) out[i] = std::string(1, digits[i]);
  for (size_t i = slots.size(); i-- > 0;) {
    // Stops at the first digit from the right that has to stay, so inner zeros survive: "50" under
    // 0? becomes "5" and a blank, while "05" under ## stays "05".
    if (digits[i] != '0' || slots[i] == '0') break;
    out[i] = slots[i] == '?' ? " " : "";
  }
  return out;
}

struct Fraction {
  int64_t numerator = 0;
  int64_t denominator = 1;
};

// The fraction nearest to value with a denominator up to max_denominator, from the continued
// fraction of value: its last convergent within the bound or the semiconvergent before it.
Fraction NearestFraction(double value, int64_t max_denominator) {
  // p1/q1 is the latest convergent and p0/q0 the one before it. For 0.3 with a bound of 9 the
  // convergents are 0/1, 1/3 and 2/7; the next denominator would be 10, so 2/7 is returned.
  int64_t p0 = 0, q0 = 1, p1 = 1, q1 = 0;
  double rest = value;
  for (int terms = 0; terms < 64; ++terms) {
    double whole = std::floor(rest);
    // Written as a negation so that NaN leaves the loop too. The limit keeps the cast to int64_t
    // in range.
    if (!(whole <= 9e15)) break;
    int64_t term = static_cast<int64_t>(whole);
    // q1 is 0 only in the first round, where the sum is just q0 = 1. A bound of at least 1, which
    // MaxDenominator guarantees, therefore keeps the division below from meeting a zero.
    if (q0 + term * q1 > max_denominator) {
      int64_t k = (max_denominator - q0) / q1;
      Fraction semiconvergent{p0 + k * p1, q0 + k * q1};
      double semiconvergent_error =
          std::fabs(value - static_cast<double>(semiconvergent.numerator) /
                                static_cast<double>(semiconvergent.denominator));
      double convergent_error =
          std::fabs(value - static_cast<double>(p1) / static_cast<double>(q1));
      // On equal errors the convergent wins.
      return semiconvergent_error < convergent_error ? semiconvergent : Fraction{p1, q1};
    }
    int64_t p2 = p0 + term * p1;
    int64_t q2 = q0 + term * q1;
    p0 = p1, q0 = q1, p1 = p2, q1 = q2;
    double fraction = rest - whole;
    // Nothing left over means the fraction is exact, as 1/2 is for 0.5; going on would divide by
    // zero.
    if (fraction <= 0) break;
    rest = 1 / fraction;
  }
  return {p1, q1};
}

std::string TwoDigits(int64_t v) {
  std::string s = std::to_string(v);
  return s.size() < 2 ? "0" + s : s;
}

// Numerals are strings, not chars, because each takes several bytes in UTF-8. A digit's value is
// its index in digits, and a power of ten p has its word at powers[p - 1].
struct ChineseNumerals {
  const char* digits[10];
  const char* powers[3];  // of ten within a group of four digits: 10, 100, 1000
  const char* point;
  const char* minus;
  bool counted;  // numbers as words (一千〇一); else digit by digit
};

constexpr ChineseNumerals kLowerCase = {{"〇", "一", "二", "三", "四", "五", "六", "七", "八", "九"},
                                        {"十", "百", "千"},
                                        "．",
                                        "－",
                                        true};
constexpr ChineseNumerals kFinancial = {{"零", "壹", "贰", "叁", "肆", "伍", "陆", "柒", "捌", "玖"},
                                        {"拾", "佰", "仟"},
                                        "点",
                                        "负",
                                        true};
// The powers stay null here: with counted false, callers go digit by digit and never reach
// CountedNumber, which reads them.
constexpr ChineseNumerals kFullWidth = {
    {"０", "１", "２", "３", "４", "５", "６", "７", "８", "９"}, {}, "．", "－", false};
// Groups of four digits: 10^4, 10^8, 10^12.
constexpr const char* kGroupUnits[] = {"", "万", "亿", "兆"};

// The numerals of a section that shows Chinese ones.
const ChineseNumerals* NumeralsOf(const Section& s) {
  if (!s.zh_cn) return nullptr;
  switch (s.dbnum) {
    case 1:
      return &kLowerCase;
    case 2:
      return &kFinancial;
    case 3:
      return &kFullWidth;
    default:
      return nullptr;
  }
}

// Takes nothing but the characters 0 to 9, since each is used as an index.
std::string DigitByDigit(std::string_view digits, const ChineseNumerals& n) {
  std::string out;
  for (char c : digits) out.append(n.digits[c - '0']);
  return out;
}

// An integer as words: "10010" is 一万〇一十, each run of zeros within a group of four digits,
// or of whole groups, one 〇. Digits beyond the largest unit are shown one by one.
std::string CountedNumber(std::string_view digits, const ChineseNumerals& n) {
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  // Four groups of four digits are all that kGroupUnits has names for.
  if (digits.size() > 16) return DigitByDigit(digits, n);
  // The loop below skips zeros, so a lone zero would come out empty.
  if (digits == "0") return n.digits[0];
  std::string out;
  bool zero_pending = false;
  const size_t groups = (digits.size() + 3) / 4;
  size_t at = 0;
  bool group_shown = true;
  for (size_t g = groups; g-- > 0;) {
    // Only the leading group can be short: "10010" splits into lengths 1 and 4.
    const size_t length = digits.size() - at - 4 * g;
    // Zeros that end a group are not marked (101000 is 一十万一千), a group of zeros is.
    zero_pending = !group_shown && !out.empty();
    group_shown = false;
    for (size_t k = 0; k < length; ++k) {
      const int digit = digits[at + k] - '0';
      const size_t power = length - 1 - k;
      if (digit == 0) {
        zero_pending = zero_pending || !out.empty();
        continue;
      }
      // The zero is written only once another digit follows, so trailing zeros leave no mark. For
      // 100001000 the middle group is all zeros and sets the flag for the last one, giving 一亿〇一千.
      if (zero_pending) out.append(n.digits[0]);
      zero_pending = false;
      out.append(n.digits[digit]);
      if (power > 0) out.append(n.powers[power - 1]);
      group_shown = true;
    }
    // A group of zeros gets no unit, or 100001000 would show 万 with nothing before it.
    if (group_shown) out.append(kGroupUnits[g]);
    at += length;
  }
  return out;
}

// The value must not be negative, as a minus sign would be taken for a digit.
std::string CountedNumber(int64_t value, const ChineseNumerals& n) {
  return CountedNumber(std::to_string(value), n);
}

// A shown number in Chinese numerals: the integer digits as words, the decimals digit by digit.
// In General the minus stays as it is.
std::string InChineseNumerals(std::string_view text, const ChineseNumerals& n, bool general) {
  // Scans the whole rendered text, so digits, points and minus signs from literals are converted
  // as well. Other characters are copied byte by byte, which keeps UTF-8 literals whole because
  // none of their multi-byte sequences contains an ASCII byte.
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (is_digit(c)) {
      std::string digits;
      // Words drop the group separators; digits keep them, full-width.
      while (i < text.size() &&
             (is_digit(text[i]) || (text[i] == ',' && i + 1 < text.size() && is_digit(text[i + 1])))) {
        if (text[i] != ',') {
          digits.push_back(text[i]);
        } else if (!n.counted) {
          out.append(DigitByDigit(digits, n)).append("，");
          digits.clear();
        }
        ++i;
      }
      out.append(n.counted ? CountedNumber(digits, n) : DigitByDigit(digits, n));
    } else if (c == '.' && i + 1 < text.size() && is_digit(text[i + 1])) {
      // A point with no digit after it, as in "5.", falls through to the last branch and stays as
      // it is.
      out.append(n.point);
      size_t end = i + 1;
      while (end < text.size() && is_digit(text[end])) ++end;
      out.append(DigitByDigit(text.substr(i + 1, end - i - 1), n));
      i = end;
    } else if (c == '-' && !general) {
      out.append(n.minus);
      ++i;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

// Lays the value out first, into zone_text_ and the flags, and then reads those while walking the
// tokens. It keeps a reference to the section, which must outlive it.
class NumberRenderer {
 public:
  NumberRenderer(const Section& section, double magnitude) : s_(section), x_(magnitude) {}

  std::string Render(bool negative) {
    std::string out = RenderWestern(negative);
    const ChineseNumerals* numerals = NumeralsOf(s_);
    if (!numerals) return out;
    // Decides the look of the minus sign: -25 under lower-case numerals is -二十五 in General but
    // －二十五 under 0.
    const bool general = std::any_of(s_.tokens.begin(), s_.tokens.end(), [](const Token& t) {
      return t.kind == TokenKind::kGeneral;
    });
    return InChineseNumerals(out, *numerals, general);
  }

 private:
  std::string RenderWestern(bool negative) {
    if (s_.has_exponent) {
      Scientific();
    } else if (s_.is_fraction) {
      FractionParts();
    } else {
      Fixed();
    }
    // A negative value that shows as zero shows no sign: "0.000" for -0.0004, "" under "#".
    std::string out = negative && !shows_zero_ ? "-" : "";
    // The layout has to be finished by now, since the sign above and the cases below depend on
    // what it set. The sign precedes all tokens, so -5 under "$"#,##0 is -$5.
    for (const Token& t : s_.tokens) {
      switch (t.kind) {
        case TokenKind::kLiteral:
          // Drops the space of "# ?/?" for 0.5, giving "1/2" and not " 1/2".
          if (t.fraction_separator && whole_blank_) break;
          out.append(t.fixed_denominator && blank_fraction_ ? std::string(t.text.size(), ' ')
                                                            : t.text);
          break;
        case TokenKind::kDigit:
          // A blanked fraction keeps its width, so whole numbers stay aligned with fractions in a
          // column: 1 under "# ?/?" is "1" and four blanks.
          out.append(blank_fraction_ && (t.zone == kNumerator || t.zone == kDenominator)
                         ? std::string(zone_text_[t.zone][t.count].size(), ' ')
                         : zone_text_[t.zone][t.count]);
          break;
        case TokenKind::kPoint:
          // Without integer placeholders the integer digits still show, before the point.
          if (s_.placeholders[kInteger].empty()) out.append(integer_digits_);
          out.push_back('.');
          break;
        case TokenKind::kPercent:
          out.push_back('%');
          break;
        case TokenKind::kExponent:
          out.push_back(t.symbol);
          AppendExponentSign(exponent_, t.count == 1, &out);
          break;
        case TokenKind::kSlash:
          out.push_back(blank_fraction_ ? ' ' : '/');
          break;
        case TokenKind::kText:
        case TokenKind::kGeneral:
          out.append(GeneralText(x_));
          break;
        default:
          break;
      }
    }
    return out;
  }

  // Moves the decimal point and does not multiply, so percent and scaling add no binary error:
  // 0.125 with one % goes from point 0 to point 2 and reads 12.5.
  Decimal Shifted() const {
    Decimal d = ToDecimal(x_);
    if (!d.digits.empty()) d.point += s_.shift;
    return d;
  }

  void Fixed() {
    Decimal d = Shifted();
    int decimals = static_cast<int>(s_.placeholders[kDecimals].size());
    RoundToDecimals(&d, decimals);
    const bool has_placeholders =
        !s_.placeholders[kInteger].empty() || !s_.placeholders[kDecimals].empty();
    // Without placeholders, as in a section of literals or General, no rounded zero is shown, so a
    // negative value keeps its sign.
    shows_zero_ = has_placeholders && d.digits.empty();
    integer_digits_ = IntegerDigits(d);
    zone_text_[kInteger] = FillFromRight(integer_digits_, s_.placeholders[kInteger], s_.grouping);
    zone_text_[kDecimals] = FillDecimals(FractionDigits(d, decimals), s_.placeholders[kDecimals]);
  }

  void Scientific() {
    Decimal d = Shifted();
    // At least 1 because the engineering branch divides by it, and a code may have no integer
    // placeholder.
    int integer_places = std::max<int>(1, static_cast<int>(s_.placeholders[kInteger].size()));
    int decimals = static_cast<int>(s_.placeholders[kDecimals].size());
    Decimal mantissa;
    if (!d.digits.empty()) {
      int magnitude = d.point - 1;  // value = d1.d2... x 10^magnitude
      for (int attempt = 0; attempt < 2; ++attempt) {
        if (s_.engineering) {
          // Division in C++ truncates toward zero, but the exponent has to go down. With three
          // places, magnitude -4 gives -2 and so exponent -6, where plain division would give -3.
          int floor_div = magnitude >= 0 ? magnitude / integer_places
                                         : -((-magnitude + integer_places - 1) / integer_places);
          exponent_ = floor_div * integer_places;
        } else {
          exponent_ = magnitude - (integer_places - 1);
        }
        // Each attempt starts again from the unrounded digits. 9.999 with two decimals first
        // rounds to 10.00 at exponent 0, then comes out as 1.00 at exponent 1.
        mantissa = d;
        mantissa.point -= exponent_;
        RoundToDecimals(&mantissa, decimals);
        // Rounding up may add a digit (9.99 to 10.0): move the exponent and try again.
        int rounded_magnitude = mantissa.point + exponent_ - 1;
        if (rounded_magnitude <= magnitude) break;
        magnitude = rounded_magnitude;
      }
    }
    shows_zero_ = mantissa.digits.empty();
    integer_digits_ = IntegerDigits(mantissa);
    zone_text_[kInteger] = FillFromRight(integer_digits_, s_.placeholders[kInteger], s_.grouping);
    zone_text_[kDecimals] =
        FillDecimals(FractionDigits(mantissa, decimals), s_.placeholders[kDecimals]);
    // The sign is left out here because the kExponent token writes it. For zero exponent_ is still
    // 0, which gives 0.00E+00.
    zone_text_[kExponentDigits] =
        FillFromRight(std::to_string(std::abs(exponent_)), ExponentSlots(), false);
  }

  std::vector<char> ExponentSlots() const {
    // Exponent digits are always shown in full, padded with zeros to the placeholders.
    return std::vector<char>(s_.placeholders[kExponentDigits].size(), '0');
  }

  void FractionParts() {
    double value = s_.Scaled(x_);
    bool has_whole = !s_.placeholders[kInteger].empty();
    // Without integer placeholders the fraction carries the whole value: 1.5 under ?/? is 3/2.
    double whole = has_whole ? std::floor(value) : 0;
    double rest = value - whole;
    // A fixed denominator is not reduced: 1.25 over 8 leaves 0.25, which shows as 2/8.
    Fraction f = s_.fixed_denominator > 0
                     ? Fraction{std::llround(rest * static_cast<double>(s_.fixed_denominator)),
                                s_.fixed_denominator}
                     : NearestFraction(rest, s_.MaxDenominator());
    // The remainder can round up to one: 2.999 with single-digit denominators gives 1/1, which is
    // carried so that 3 shows.
    if (has_whole && f.numerator >= f.denominator) {
      whole += 1;
      f.numerator = 0;
    }
    Decimal whole_digits = ToDecimal(whole);
    RoundToDecimals(&whole_digits, 0);
    std::string integer = IntegerDigits(whole_digits);
    blank_fraction_ = has_whole && f.numerator == 0;
    shows_zero_ = whole == 0 && f.numerator == 0;
    // With the fraction blanked and # hiding the zero, nothing would be left to see; -0.001 under
    // "# ?/?" shows 0.
    if (blank_fraction_ && integer.empty()) integer = "0";
    zone_text_[kInteger] = FillFromRight(integer, s_.placeholders[kInteger], s_.grouping);
    // Only placeholders that produced nothing count. A 0 shows its zero and a ? its blank, and
    // either keeps the separator: "0 ?/?" shows 0.5 as "0 1/2".
    whole_blank_ = has_whole && !blank_fraction_ && integer.empty() &&
                   std::all_of(zone_text_[kInteger].begin(), zone_text_[kInteger].end(),
                               [](const std::string& z) { return z.empty(); });
    zone_text_[kNumerator] =
        FillFromRight(std::to_string(f.numerator), s_.placeholders[kNumerator], false);
    zone_text_[kDenominator] =
        FillFromLeft(std::to_string(f.denominator), s_.placeholders[kDenominator]);
  }

  const Section& s_;
  double x_;
  // Indexed by a token's zone, then by its count: one string per placeholder.
  std::vector<std::string> zone_text_[kZones];
  std::string integer_digits_;
  int exponent_ = 0;
  bool blank_fraction_ = false;  // a whole number under a fraction format: blanks for the rest
  bool whole_blank_ = false;     // no whole number shown, so no separator before the fraction
  bool shows_zero_ = false;      // the value rounds to zero at the shown precision
};

}  // namespace

std::string RenderNumber(const Section& s, double magnitude, bool negative) {
  return NumberRenderer(s, magnitude).Render(negative);
}

std::string RenderDate(const Section& s, double serial, DateSystem date_system) {
  int64_t ticks_per_second = 1;
  for (int i = 0; i < s.second_decimals; ++i) ticks_per_second *= 10;
  const int64_t ticks_per_day = 86400 * ticks_per_second;
  // Rounding once, before the split, lets a carry reach every part: 0.99999999 under h:mm:ss
  // becomes 86400 ticks, so day 1 at 0:00:00 and not 23:59:60. Below that unit nothing rounds
  // again, so minutes are cut: 9:30:59 under h:mm is 9:30.
  int64_t ticks = std::llround(serial * static_cast<double>(ticks_per_day));
  int64_t days = ticks / ticks_per_day;
  int64_t day_ticks = ticks % ticks_per_day;
  int64_t second_of_day = day_ticks / ticks_per_second;
  int64_t fraction = day_ticks % ticks_per_second;
  int hour = static_cast<int>(second_of_day / 3600);
  int minute = static_cast<int>(second_of_day / 60 % 60);
  int second = static_cast<int>(second_of_day % 60);

  int64_t serial1900 = date_system == DateSystem::k1904 ? days + kDays1900To1904 : days;
  CivilDate date = DateFromSerial1900(serial1900);
  // Counted from the serial and not from the date, so it runs on across the extra day of 1900:
  // 45413 + 6 leaves 3 when divided by 7, a Wednesday.
  int weekday = static_cast<int>((serial1900 + 6) % 7);

  // Chinese numerals show years digit by digit and the other parts as words (二十一日).
  const ChineseNumerals* numerals = NumeralsOf(s);
  // Numerals that count as words ignore the padding, so mm and m both show 一月; full-width digits
  // keep it.
  auto part = [numerals](int64_t value, bool two_digits) {
    std::string digits = two_digits ? TwoDigits(value) : std::to_string(value);
    if (!numerals) return digits;
    return numerals->counted ? CountedNumber(value, *numerals) : DigitByDigit(digits, *numerals);
  };
  std::string out;
  for (const Token& t : s.tokens) {
    switch (t.kind) {
      case TokenKind::kLiteral:
        out.append(t.text);
        break;
      case TokenKind::kYear: {
        std::string year = t.count <= 2 ? TwoDigits(date.year % 100) : std::to_string(date.year);
        out.append(numerals ? DigitByDigit(year, *numerals) : year);
        break;
      }
      case TokenKind::kMonth: {
        std::string_view name = kMonthNames[date.month - 1];
        if (t.count <= 2) {
          out.append(part(date.month, t.count == 2));
        } else if (t.count == 3) {
          out.append(name.substr(0, 3));
        } else if (t.count == 4) {
          out.append(name);
        } else {
          out.append(name.substr(0, 1));
        }
        break;
      }
      case TokenKind::kDay:
        if (t.count <= 2) {
          out.append(part(date.day, t.count == 2));
        } else {
          std::string_view name = kDayNames[weekday];
          out.append(t.count == 3 ? name.substr(0, 3) : name);
        }
        break;
      case TokenKind::kWeekdayCn:
        if (t.count > 3) out.append("星期");
        out.append(kChineseDayNames[weekday]);
        break;
      case TokenKind::kHour: {
        int shown = hour;
        if (s.twelve_hour) shown = hour % 12 == 0 ? 12 : hour % 12;
        out.append(part(shown, t.count >= 2));
        break;
      }
      case TokenKind::kMinute:
        out.append(part(minute, t.count >= 2));
        break;
      case TokenKind::kSecond:
        out.append(part(second, t.count >= 2));
        break;
      case TokenKind::kElapsedHours:
      case TokenKind::kElapsedMinutes:
      case TokenKind::kElapsedSeconds: {
        // Taken from the full tick count, whole days included: 1.5 days under [h] is 36 hours.
        int64_t seconds = ticks / ticks_per_second;
        int64_t amount = t.kind == TokenKind::kElapsedHours     ? seconds / 3600
                         : t.kind == TokenKind::kElapsedMinutes ? seconds / 60
                                                                : seconds;
        std::string digits = std::to_string(amount);
        if (static_cast<int>(digits.size()) < t.count)
          digits.insert(0, t.count - digits.size(), '0');
        out.append(digits);
        break;
      }
      case TokenKind::kSecondFraction: {
        std::string digits = std::to_string(fraction);
        // Leading zeros are restored before the cut, or 0.05 seconds would read as .5. This needs
        // second_decimals to be at least 1 whenever the token occurs.
        digits.insert(0, s.second_decimals - digits.size(), '0');
        out.push_back('.');
        out.append(digits.substr(0, t.count));
        break;
      }
      case TokenKind::kAmPm: {
        // Uses the 24-hour value, since the hour shown may already be reduced to 12.
        bool pm = hour >= 12;
        // Under Chinese numerals AM/PM shows in Chinese too.
        switch (numerals ? kAmPmChinese : t.count) {
          case kAmPmUpper:
            out.append(pm ? "PM" : "AM");
            break;
          case kAmPmLower:
            out.append(pm ? "pm" : "am");
            break;
          case kApUpper:
            out.append(pm ? "P" : "A");
            break;
          case kApLower:
            out.append(pm ? "p" : "a");
            break;
          default:
            out.append(pm ? "下午" : "上午");
            break;
        }
        break;
      }
      case TokenKind::kText:
      case TokenKind::kGeneral:
        out.append(GeneralText(serial));
        break;
      default:
        break;
    }
  }
  return out;
}

std::string RenderText(const Section& s, std::string_view text) {
  std::string out;
  for (const Token& t : s.tokens) {
    // Other token kinds are passed over, so digits or date parts in the section add nothing to a
    // text.
    if (t.kind == TokenKind::kLiteral) out.append(t.text);
    if (t.kind == TokenKind::kText) out.append(text);
  }
  return out;
}

}  // namespace spreadsheet::internal
