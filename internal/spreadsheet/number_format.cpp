#include "internal/spreadsheet/number_format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "internal/ascii/ascii.h"
#include "internal/clock/calendar.h"

namespace spreadsheet {
namespace {

// ---------------------------------------------------------------------------------------------
// Decimal digits of a double. Spreadsheets show at most 15 significant digits and round the
// decimal value half away from zero, so 2.675 with two decimals shows 2.68 although the double
// lies just below it. Working on the shortest round-trip digits gives exactly that.

constexpr int kSignificantDigits = 15;

// Excel accepts codes of up to 255 characters; longer ones are taken for General.
constexpr size_t kMaxCodeLength = 1024;

struct Decimal {
  std::string digits;  // no leading or trailing zeros; empty for zero
  int point = 0;       // value = 0.digits x 10^point
};

void StripTrailingZeros(Decimal* d) {
  while (!d->digits.empty() && d->digits.back() == '0') d->digits.pop_back();
  if (d->digits.empty()) d->point = 0;
}

// Keeps the first `keep` digits, rounding half away from zero; keep may be zero or negative.
void RoundToDigits(Decimal* d, int keep) {
  if (keep >= static_cast<int>(d->digits.size())) return;
  if (keep < 0) {
    *d = Decimal();
    return;
  }
  bool round_up = d->digits[keep] >= '5';
  d->digits.resize(keep);
  if (round_up) {
    int i = keep - 1;
    while (i >= 0 && d->digits[i] == '9') --i;
    if (i < 0) {
      d->digits = "1";
      d->point += 1;
    } else {
      d->digits.resize(i + 1);
      ++d->digits[i];
    }
  }
  StripTrailingZeros(d);
}

void RoundToDecimals(Decimal* d, int decimals) {
  if (d->digits.empty()) return;
  RoundToDigits(d, d->point + decimals);
}

Decimal ToDecimal(double magnitude) {
  Decimal d;
  if (!(magnitude > 0) || !std::isfinite(magnitude)) return d;
  char buffer[64];
  auto result =
      std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::scientific);
  std::string_view text(buffer, result.ptr - buffer);
  size_t e = text.find('e');
  for (char c : text.substr(0, e)) {
    if (c != '.') d.digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exponent_text = text.substr(e + 1);
  if (!exponent_text.empty() && exponent_text.front() == '+') exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
  d.point = exponent + 1;
  StripTrailingZeros(&d);
  RoundToDigits(&d, kSignificantDigits);
  return d;
}

std::string IntegerDigits(const Decimal& d) {
  if (d.digits.empty() || d.point <= 0) return "";
  std::string s = d.digits.substr(0, std::min<size_t>(d.point, d.digits.size()));
  s.append(d.point - s.size(), '0');
  return s;
}

std::string FractionDigits(const Decimal& d, int count) {
  std::string s(count, '0');
  for (int k = 0; k < count; ++k) {
    int index = d.point + k;
    if (index >= 0 && index < static_cast<int>(d.digits.size())) s[k] = d.digits[index];
  }
  return s;
}

void AppendExponentSign(int exponent, bool always, std::string* out) {
  if (exponent < 0) {
    out->push_back('-');
  } else if (always) {
    out->push_back('+');
  }
}

// General shows up to 15 significant digits without trailing zeros, as LibreOffice does when
// the column is wide enough: scientific notation from 1E+15 on, and below 1E-4 unless the
// number has few digits and is not below 1E-9.
std::string GeneralText(double value) {
  if (!std::isfinite(value)) return "#NUM!";
  if (value == 0) return "0";
  std::string out = value < 0 ? "-" : "";
  Decimal d = ToDecimal(std::fabs(value));
  int decimals = static_cast<int>(d.digits.size()) - d.point;
  bool tiny = d.point < -3 && (1 - d.point > 9 || decimals > 16);
  if (d.point > 15 || tiny) {
    out.push_back(d.digits[0]);
    if (d.digits.size() > 1) out.append(".").append(d.digits, 1);
    int exponent = d.point - 1;
    out.push_back('E');
    AppendExponentSign(exponent, true, &out);
    if (std::abs(exponent) < 10) out.push_back('0');
    out.append(std::to_string(std::abs(exponent)));
    return out;
  }
  std::string integer = IntegerDigits(d);
  out.append(integer.empty() ? "0" : integer);
  if (decimals > 0) out.append(".").append(FractionDigits(d, decimals));
  return out;
}

// ---------------------------------------------------------------------------------------------
// Calendar.

using clock_time::CivilDate;
using clock_time::CivilFromDays;

constexpr int64_t kDays1899To1970 = 25569;  // 1899-12-30 to 1970-01-01
constexpr int64_t kDays1900To1904 = 1462;   // serial of 1904-01-01 in the 1900 system
constexpr double kLastSerial = 2958466;     // 10000-01-01: later serials are no dates

// The 1900 system counts 1900-02-29, so serials before it are one day off the calendar.
CivilDate DateFromSerial1900(int64_t serial) {
  if (serial == 0) return {1900, 1, 0};
  if (serial == 60) return {1900, 2, 29};
  if (serial < 60) return CivilFromDays(serial - kDays1899To1970 + 1);
  return CivilFromDays(serial - kDays1899To1970);
}

constexpr const char* kMonthNames[] = {"January",   "February", "March",    "April",
                                       "May",       "June",     "July",     "August",
                                       "September", "October",  "November", "December"};
constexpr const char* kDayNames[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};
constexpr const char* kChineseDayNames[] = {"日", "一", "二", "三", "四", "五", "六"};

// ---------------------------------------------------------------------------------------------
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

// Length of the UTF-8 character starting at text[at], at least 1 and within text.
size_t CharLength(std::string_view text, size_t at) {
  unsigned char c = static_cast<unsigned char>(text[at]);
  size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  return std::min(length, text.size() - at);
}

constexpr std::string_view kChineseGeneral = "G/通用格式";
constexpr std::string_view kChineseAmPm = "上午/下午";

bool IsDigitToken(const Token& t) { return t.kind == TokenKind::kDigit; }

bool IsDateToken(TokenKind kind) { return kind >= TokenKind::kYear; }

}  // namespace

// One part of a code between semicolons, compiled.
struct NumberFormatSection {
  std::vector<Token> tokens;
  Compare compare = Compare::kNone;
  double operand = 0;

  bool is_date = false;
  bool has_text = false;  // holds @
  // Chinese numerals: [DBNum1] lower-case, [DBNum2] financial, [DBNum3] full-width digits; shown
  // only under the zh-CN locale tag ([$-804]), as in an en-US spreadsheet.
  int dbnum = 0;
  bool zh_cn = false;
  bool has_digits = false;

  // Number layout.
  std::vector<char> placeholders[kZones];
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
      case Compare::kNone:
        return true;
      case Compare::kLess:
        return v < operand;
      case Compare::kLessEqual:
        return v <= operand;
      case Compare::kGreater:
        return v > operand;
      case Compare::kGreaterEqual:
        return v >= operand;
      case Compare::kEqual:
        return v == operand;
      case Compare::kNotEqual:
        return v != operand;
    }
    return true;
  }

  // The largest denominator a fraction section shows: its fixed one, or the largest that its
  // placeholders hold.
  int64_t MaxDenominator() const {
    if (fixed_denominator > 0) return fixed_denominator;
    int64_t largest = 1;
    for (size_t i = 0; i < std::min<size_t>(placeholders[kDenominator].size(), 9); ++i)
      largest *= 10;
    return std::max<int64_t>(1, largest - 1);
  }

  // The value after percent signs and scaling commas.
  double Scaled(double magnitude) const { return magnitude * std::pow(10.0, shift); }

  // A condition that only negative numbers meet: such a section shows the magnitude.
  bool ForNegativesOnly() const {
    return (compare == Compare::kLess && operand <= 0) ||
           (compare == Compare::kLessEqual && operand < 0);
  }
};

namespace {

using Section = NumberFormatSection;

// Splits a code at the semicolons that are not quoted, escaped or inside brackets.
std::vector<std::string_view> SplitSections(std::string_view code) {
  std::vector<std::string_view> sections;
  size_t start = 0;
  for (size_t i = 0; i < code.size(); ++i) {
    char c = code[i];
    if (c == '"') {
      size_t end = code.find('"', i + 1);
      i = end == std::string_view::npos ? code.size() : end;
    } else if (c == '\\' || c == '!' || c == '_' || c == '*') {
      ++i;
    } else if (c == '[') {
      size_t end = code.find(']', i + 1);
      i = end == std::string_view::npos ? code.size() : end;
    } else if (c == ';') {
      sections.push_back(code.substr(start, i - start));
      start = i + 1;
    }
  }
  sections.push_back(code.substr(std::min(start, code.size())));
  return sections;
}

bool IsElapsedTag(std::string_view tag) {
  if (tag.empty()) return false;
  char first = ascii::ToLower(tag[0]);
  if (first != 'h' && first != 'm' && first != 's') return false;
  return std::all_of(tag.begin(), tag.end(),
                     [first](char c) { return ascii::ToLower(c) == first; });
}

// Whether a section shows a date or time: it holds y, m, d, h or s outside quotes and tags, an
// elapsed-time tag or an AM/PM marker.
bool LooksLikeDate(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      size_t end = s.find('"', i + 1);
      if (end == std::string_view::npos) return false;
      i = end;
    } else if (c == '\\' || c == '!' || c == '_' || c == '*') {
      ++i;
    } else if (c == '[') {
      size_t end = s.find(']', i + 1);
      if (end == std::string_view::npos) return false;
      if (IsElapsedTag(s.substr(i + 1, end - i - 1))) return true;
      i = end;
    } else if (s.compare(i, kChineseAmPm.size(), kChineseAmPm) == 0 ||
               ascii::StartsWithIgnoreCase(s.substr(i), "am/pm") ||
               ascii::StartsWithIgnoreCase(s.substr(i), "a/p") ||
               ascii::StartsWithIgnoreCase(s.substr(i), "aaa")) {
      return true;
    } else {
      switch (ascii::ToLower(c)) {
        case 'y':
        case 'm':
        case 'd':
        case 'h':
        case 's':
          return true;
        default:
          break;
      }
    }
  }
  return false;
}

class SectionCompiler {
 public:
  SectionCompiler(std::string_view text, Section* section) : text_(text), section_(*section) {}

  void Compile() {
    section_.is_date = LooksLikeDate(text_);
    Tokenize();
    if (section_.is_date) {
      ResolveDateTokens();
    } else {
      LayOutNumber();
    }
    for (const Token& t : section_.tokens) {
      if (t.kind == TokenKind::kText) section_.has_text = true;
      if (t.kind == TokenKind::kDigit || t.kind == TokenKind::kGeneral) section_.has_digits = true;
    }
  }

 private:
  std::vector<Token>& tokens() { return section_.tokens; }

  void AddLiteral(std::string_view literal) {
    if (!tokens().empty() && tokens().back().kind == TokenKind::kLiteral) {
      tokens().back().text.append(literal);
      return;
    }
    Token t(TokenKind::kLiteral);
    t.text = std::string(literal);
    tokens().push_back(std::move(t));
  }

  void Add(TokenKind kind, int count = 0, char symbol = 0) {
    Token t(kind);
    t.count = count;
    t.symbol = symbol;
    tokens().push_back(std::move(t));
  }

  size_t RunLength(size_t at) const {
    char c = ascii::ToLower(text_[at]);
    size_t end = at;
    while (end < text_.size() && ascii::ToLower(text_[end]) == c) ++end;
    return end - at;
  }

  void Bracket(std::string_view tag) {
    if (tag.empty()) return;
    if (tag[0] == '$') {
      // [$sym-lcid]: the symbol shows; the locale id does not, but for the Chinese numerals.
      size_t dash = tag.find('-', 1);
      AddLiteral(tag.substr(1, dash == std::string_view::npos ? std::string_view::npos : dash - 1));
      unsigned lcid = 0;
      if (dash != std::string_view::npos) {
        std::string_view id = tag.substr(dash + 1);
        auto parsed = std::from_chars(id.data(), id.data() + id.size(), lcid, 16);
        section_.zh_cn = parsed.ec == std::errc() && parsed.ptr == id.data() + id.size() &&
                         (lcid & 0xFFFF) == 0x0804;
      }
      return;
    }
    if (tag.size() == 6 && ascii::StartsWithIgnoreCase(tag, "DBNum") && tag[5] >= '1' &&
        tag[5] <= '3') {
      section_.dbnum = tag[5] - '0';
      return;
    }
    if (tag[0] == '<' || tag[0] == '>' || tag[0] == '=') {
      size_t op_length = 1;
      if (tag.substr(0, 2) == "<=") {
        section_.compare = Compare::kLessEqual, op_length = 2;
      } else if (tag.substr(0, 2) == ">=") {
        section_.compare = Compare::kGreaterEqual, op_length = 2;
      } else if (tag.substr(0, 2) == "<>") {
        section_.compare = Compare::kNotEqual, op_length = 2;
      } else if (tag[0] == '<') {
        section_.compare = Compare::kLess;
      } else if (tag[0] == '>') {
        section_.compare = Compare::kGreater;
      } else {
        section_.compare = Compare::kEqual;
      }
      std::string_view number = tag.substr(op_length);
      while (!number.empty() && number.front() == ' ') number.remove_prefix(1);
      if (!number.empty() && number.front() == '+') number.remove_prefix(1);
      double operand = 0;
      auto parsed = std::from_chars(number.data(), number.data() + number.size(), operand);
      if (parsed.ec != std::errc()) section_.compare = Compare::kNone;
      section_.operand = operand;
      return;
    }
    if (section_.is_date && IsElapsedTag(tag)) {
      switch (ascii::ToLower(tag[0])) {
        case 'h':
          Add(TokenKind::kElapsedHours, static_cast<int>(tag.size()));
          break;
        case 'm':
          Add(TokenKind::kElapsedMinutes, static_cast<int>(tag.size()));
          break;
        default:
          Add(TokenKind::kElapsedSeconds, static_cast<int>(tag.size()));
          break;
      }
    }
    // Colours, numeral systems and other tags change nothing in the text.
  }

  // Handles a date or time code at i; returns the characters it took, 0 if none.
  size_t DateCode(size_t i) {
    char c = ascii::ToLower(text_[i]);
    int run = static_cast<int>(RunLength(i));
    switch (c) {
      case 'y':
      case 'e':
        Add(TokenKind::kYear, c == 'e' ? 4 : run);
        return run;
      case 'm':
        Add(TokenKind::kMonthOrMinute, run);
        return run;
      case 'd':
        Add(TokenKind::kDay, run);
        return run;
      case 'h':
        Add(TokenKind::kHour, run);
        return run;
      case 's':
        Add(TokenKind::kSecond, run);
        return run;
      case 'a':
        if (ascii::StartsWithIgnoreCase(text_.substr(i), "am/pm")) {
          Add(TokenKind::kAmPm, text_[i] == 'a' ? kAmPmLower : kAmPmUpper);
          return 5;
        }
        if (ascii::StartsWithIgnoreCase(text_.substr(i), "a/p")) {
          Add(TokenKind::kAmPm, text_[i] == 'a' ? kApLower : kApUpper);
          return 3;
        }
        if (run >= 3) {
          Add(TokenKind::kWeekdayCn, run);
          return run;
        }
        return 0;
      case '.': {
        bool after_second = false;
        for (auto t = tokens().rbegin(); t != tokens().rend(); ++t) {
          if (IsDateToken(t->kind)) {
            after_second = t->kind == TokenKind::kSecond || t->kind == TokenKind::kElapsedSeconds;
            break;
          }
        }
        if (!after_second || i + 1 >= text_.size() || text_[i + 1] != '0') return 0;
        int zeros = static_cast<int>(RunLength(i + 1));
        Add(TokenKind::kSecondFraction, std::min(zeros, 3));
        return 1 + zeros;
      }
      default:
        return 0;
    }
  }

  size_t NumberCode(size_t i) {
    char c = text_[i];
    switch (c) {
      case '0':
      case '#':
      case '?':
        Add(TokenKind::kDigit, 0, c);
        return 1;
      case '.':
        if (seen_point_ || seen_exponent_) return 0;
        seen_point_ = true;
        Add(TokenKind::kPoint);
        return 1;
      case ',':
        Add(TokenKind::kComma);
        return 1;
      case '%':
        Add(TokenKind::kPercent);
        return 1;
      case '/':
        Add(TokenKind::kSlash);
        return 1;
      case 'E':
      case 'e':
        if (seen_exponent_ || i + 1 >= text_.size() ||
            (text_[i + 1] != '+' && text_[i + 1] != '-')) {
          return 0;
        }
        seen_exponent_ = true;
        Add(TokenKind::kExponent, text_[i + 1] == '+' ? 1 : 0, c);
        return 2;
      default:
        return 0;
    }
  }

  void Tokenize() {
    size_t i = 0;
    while (i < text_.size()) {
      char c = text_[i];
      if (c == '"') {
        size_t end = text_.find('"', i + 1);
        if (end == std::string_view::npos) end = text_.size();
        AddLiteral(text_.substr(i + 1, end - i - 1));
        i = end + 1;
      } else if (c == '\\' || c == '!') {
        if (i + 1 < text_.size()) AddLiteral(text_.substr(i + 1, CharLength(text_, i + 1)));
        i += 1 + (i + 1 < text_.size() ? CharLength(text_, i + 1) : 0);
      } else if (c == '_') {
        // Room as wide as the next character: one blank in plain text.
        AddLiteral(" ");
        i += 1 + (i + 1 < text_.size() ? CharLength(text_, i + 1) : 0);
      } else if (c == '*') {
        // Fill to the column width: nothing in plain text.
        i += 1 + (i + 1 < text_.size() ? CharLength(text_, i + 1) : 0);
      } else if (c == '[') {
        size_t end = text_.find(']', i + 1);
        if (end == std::string_view::npos) end = text_.size();
        Bracket(text_.substr(i + 1, end - i - 1));
        i = end + 1;
      } else if (c == '@') {
        Add(TokenKind::kText);
        ++i;
      } else if (ascii::StartsWithIgnoreCase(text_.substr(i), "general")) {
        Add(TokenKind::kGeneral);
        i += 7;
      } else if (text_.compare(i, kChineseGeneral.size(), kChineseGeneral) == 0) {
        Add(TokenKind::kGeneral);
        i += kChineseGeneral.size();
      } else if (section_.is_date && text_.compare(i, kChineseAmPm.size(), kChineseAmPm) == 0) {
        Add(TokenKind::kAmPm, kAmPmChinese);
        i += kChineseAmPm.size();
      } else {
        size_t taken = section_.is_date ? DateCode(i) : NumberCode(i);
        if (taken == 0) {
          taken = CharLength(text_, i);
          AddLiteral(text_.substr(i, taken));
        }
        i += taken;
      }
    }
  }

  void ResolveDateTokens() {
    std::vector<Token>& ts = tokens();
    auto previous_date = [&](size_t i) -> const Token* {
      while (i-- > 0) {
        if (IsDateToken(ts[i].kind)) return &ts[i];
      }
      return nullptr;
    };
    auto next_date = [&](size_t i) -> const Token* {
      for (++i; i < ts.size(); ++i) {
        if (IsDateToken(ts[i].kind) && ts[i].kind != TokenKind::kAmPm) return &ts[i];
      }
      return nullptr;
    };
    for (size_t i = 0; i < ts.size(); ++i) {
      Token& t = ts[i];
      if (t.kind == TokenKind::kMonthOrMinute) {
        // m is a minute right after an hour or right before a second, else a month.
        const Token* before = previous_date(i);
        const Token* after = next_date(i);
        bool minute = t.count <= 2 && ((before && (before->kind == TokenKind::kHour ||
                                                   before->kind == TokenKind::kElapsedHours)) ||
                                       (after && (after->kind == TokenKind::kSecond ||
                                                  after->kind == TokenKind::kElapsedSeconds)));
        t.kind = minute ? TokenKind::kMinute : TokenKind::kMonth;
      }
      if (t.kind == TokenKind::kAmPm) section_.twelve_hour = true;
      if (t.kind == TokenKind::kElapsedHours || t.kind == TokenKind::kElapsedMinutes ||
          t.kind == TokenKind::kElapsedSeconds) {
        section_.elapsed = true;
      }
      if (t.kind == TokenKind::kSecondFraction) {
        section_.second_decimals = std::max(section_.second_decimals, t.count);
      }
    }
  }

  void ToLiteral(Token* t, std::string_view text) {
    t->kind = TokenKind::kLiteral;
    t->text = std::string(text);
  }

  // Marks the fraction parts when a slash sits between digit placeholders (or a fixed
  // denominator); returns false when the section is no fraction.
  bool LayOutFraction() {
    std::vector<Token>& ts = tokens();
    if (seen_point_ || seen_exponent_) return false;
    size_t slash = 0;
    while (slash < ts.size() && ts[slash].kind != TokenKind::kSlash) ++slash;
    if (slash == 0 || slash + 1 >= ts.size() || !IsDigitToken(ts[slash - 1])) return false;
    const Token& after = ts[slash + 1];
    bool fixed = after.kind == TokenKind::kLiteral && !after.text.empty() && after.text[0] >= '1' &&
                 after.text[0] <= '9';
    if (!fixed && !IsDigitToken(after)) return false;

    section_.is_fraction = true;
    if (fixed) {
      size_t digits = 0;
      while (digits < after.text.size() &&
             std::isdigit(static_cast<unsigned char>(after.text[digits])))
        ++digits;
      std::from_chars(after.text.data(), after.text.data() + std::min<size_t>(digits, 9),
                      section_.fixed_denominator);
      // The fixed denominator stays a literal so that it shows as written.
      Token& denominator = ts[slash + 1];
      std::string rest = denominator.text.substr(digits);
      denominator.text.resize(digits);
      denominator.fixed_denominator = true;
      if (!rest.empty()) {
        Token tail(TokenKind::kLiteral);
        tail.text = rest;
        ts.insert(ts.begin() + slash + 2, std::move(tail));
      }
    } else {
      for (size_t i = slash + 1; i < ts.size() && IsDigitToken(ts[i]); ++i) {
        ts[i].zone = kDenominator;
      }
    }
    size_t numerator_start = slash;
    while (numerator_start > 0 && IsDigitToken(ts[numerator_start - 1])) {
      ts[--numerator_start].zone = kNumerator;
    }
    size_t last_whole = numerator_start;
    for (size_t i = 0; i < numerator_start; ++i) {
      if (IsDigitToken(ts[i])) last_whole = i;
    }
    if (last_whole < numerator_start) {
      for (size_t i = last_whole + 1; i < numerator_start; ++i) {
        if (ts[i].kind == TokenKind::kLiteral) ts[i].fraction_separator = true;
      }
    }
    for (size_t i = 0; i < ts.size(); ++i) {
      if (ts[i].kind == TokenKind::kSlash && i != slash) ToLiteral(&ts[i], "/");
    }
    return true;
  }

  void LayOutNumber() {
    std::vector<Token>& ts = tokens();
    if (!LayOutFraction()) {
      uint8_t zone = kInteger;
      for (Token& t : ts) {
        if (t.kind == TokenKind::kPoint) zone = kDecimals;
        if (t.kind == TokenKind::kExponent) zone = kExponentDigits;
        if (t.kind == TokenKind::kSlash) ToLiteral(&t, "/");
        if (IsDigitToken(t)) t.zone = zone;
      }
    }
    // A comma between integer placeholders groups thousands; one right after a placeholder and
    // before none divides by a thousand; any other is literal.
    for (size_t i = 0; i < ts.size(); ++i) {
      if (ts[i].kind != TokenKind::kComma) continue;
      size_t before = i;
      while (before > 0 && ts[before - 1].kind == TokenKind::kComma) --before;
      size_t after = i;
      while (after < ts.size() && ts[after].kind == TokenKind::kComma) ++after;
      bool digit_before = before > 0 && IsDigitToken(ts[before - 1]);
      bool digit_after = after < ts.size() && IsDigitToken(ts[after]);
      if (digit_before && digit_after && ts[before - 1].zone == kInteger &&
          ts[after].zone == kInteger) {
        section_.grouping = true;
      } else if (digit_before && !digit_after && ts[before - 1].zone != kExponentDigits) {
        section_.shift -= 3;
      } else {
        ToLiteral(&ts[i], ",");
      }
    }
    std::erase_if(ts, [](const Token& t) { return t.kind == TokenKind::kComma; });
    for (Token& t : ts) {
      if (t.kind == TokenKind::kPercent) section_.shift += 2;
      if (t.kind == TokenKind::kExponent) section_.has_exponent = true;
      if (IsDigitToken(t)) {
        t.count = static_cast<int>(section_.placeholders[t.zone].size());
        section_.placeholders[t.zone].push_back(t.symbol);
      }
    }
    const std::vector<char>& integer = section_.placeholders[kInteger];
    section_.engineering =
        section_.has_exponent && std::find(integer.begin(), integer.end(), '#') != integer.end();
  }

  std::string_view text_;
  Section& section_;
  bool seen_point_ = false;
  bool seen_exponent_ = false;
};

// ---------------------------------------------------------------------------------------------
// Rendering.

// Fills placeholders read from the right: missing digits become '0', a blank or nothing, and
// the leftmost placeholder takes every digit left over.
std::vector<std::string> FillFromRight(std::string_view digits, const std::vector<char>& slots,
                                       bool grouping) {
  std::vector<std::string> out(slots.size());
  int next = static_cast<int>(digits.size()) - 1;
  int emitted = 0;
  for (int i = static_cast<int>(slots.size()) - 1; i >= 0; --i) {
    std::string reversed;
    auto put_digit = [&](char c) {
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
  for (size_t i = 0; i < slots.size(); ++i) out[i] = std::string(1, digits[i]);
  for (size_t i = slots.size(); i-- > 0;) {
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
  int64_t p0 = 0, q0 = 1, p1 = 1, q1 = 0;
  double rest = value;
  for (int terms = 0; terms < 64; ++terms) {
    double whole = std::floor(rest);
    if (!(whole <= 9e15)) break;
    int64_t term = static_cast<int64_t>(whole);
    if (q0 + term * q1 > max_denominator) {
      int64_t k = (max_denominator - q0) / q1;
      Fraction semiconvergent{p0 + k * p1, q0 + k * q1};
      double semiconvergent_error =
          std::fabs(value - static_cast<double>(semiconvergent.numerator) /
                                static_cast<double>(semiconvergent.denominator));
      double convergent_error =
          std::fabs(value - static_cast<double>(p1) / static_cast<double>(q1));
      return semiconvergent_error < convergent_error ? semiconvergent : Fraction{p1, q1};
    }
    int64_t p2 = p0 + term * p1;
    int64_t q2 = q0 + term * q1;
    p0 = p1, q0 = q1, p1 = p2, q1 = q2;
    double fraction = rest - whole;
    if (fraction <= 0) break;
    rest = 1 / fraction;
  }
  return {p1, q1};
}

// The numerals of a section that shows Chinese ones.
std::string TwoDigits(int64_t v) {
  std::string s = std::to_string(v);
  return s.size() < 2 ? "0" + s : s;
}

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
constexpr ChineseNumerals kFullWidth = {
    {"０", "１", "２", "３", "４", "５", "６", "７", "８", "９"}, {}, "．", "－", false};
// Groups of four digits: 10^4, 10^8, 10^12.
constexpr const char* kGroupUnits[] = {"", "万", "亿", "兆"};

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

std::string DigitByDigit(std::string_view digits, const ChineseNumerals& n) {
  std::string out;
  for (char c : digits) out.append(n.digits[c - '0']);
  return out;
}

// An integer as words: "10010" is 一万〇一十, each run of zeros within a group of four digits,
// or of whole groups, one 〇. Digits beyond the largest unit are shown one by one.
std::string CountedNumber(std::string_view digits, const ChineseNumerals& n) {
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  if (digits.size() > 16) return DigitByDigit(digits, n);
  if (digits == "0") return n.digits[0];
  std::string out;
  bool zero_pending = false;
  const size_t groups = (digits.size() + 3) / 4;
  size_t at = 0;
  bool group_shown = true;
  for (size_t g = groups; g-- > 0;) {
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
      if (zero_pending) out.append(n.digits[0]);
      zero_pending = false;
      out.append(n.digits[digit]);
      if (power > 0) out.append(n.powers[power - 1]);
      group_shown = true;
    }
    if (group_shown) out.append(kGroupUnits[g]);
    at += length;
  }
  return out;
}

std::string CountedNumber(int64_t value, const ChineseNumerals& n) {
  return CountedNumber(std::to_string(value), n);
}

// A shown number in Chinese numerals: the integer digits as words, the decimals digit by digit.
// In General the minus stays as it is.
std::string InChineseNumerals(std::string_view text, const ChineseNumerals& n, bool general) {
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

class NumberRenderer {
 public:
  NumberRenderer(const Section& section, double magnitude) : s_(section), x_(magnitude) {}

  std::string Render(bool negative) {
    std::string out = RenderWestern(negative);
    const ChineseNumerals* numerals = NumeralsOf(s_);
    if (!numerals) return out;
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
    for (const Token& t : s_.tokens) {
      switch (t.kind) {
        case TokenKind::kLiteral:
          if (t.fraction_separator && whole_blank_) break;
          out.append(t.fixed_denominator && blank_fraction_ ? std::string(t.text.size(), ' ')
                                                            : t.text);
          break;
        case TokenKind::kDigit:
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
    shows_zero_ = has_placeholders && d.digits.empty();
    integer_digits_ = IntegerDigits(d);
    zone_text_[kInteger] = FillFromRight(integer_digits_, s_.placeholders[kInteger], s_.grouping);
    zone_text_[kDecimals] = FillDecimals(FractionDigits(d, decimals), s_.placeholders[kDecimals]);
  }

  void Scientific() {
    Decimal d = Shifted();
    int integer_places = std::max<int>(1, static_cast<int>(s_.placeholders[kInteger].size()));
    int decimals = static_cast<int>(s_.placeholders[kDecimals].size());
    Decimal mantissa;
    if (!d.digits.empty()) {
      int magnitude = d.point - 1;  // value = d1.d2... x 10^magnitude
      for (int attempt = 0; attempt < 2; ++attempt) {
        if (s_.engineering) {
          int floor_div = magnitude >= 0 ? magnitude / integer_places
                                         : -((-magnitude + integer_places - 1) / integer_places);
          exponent_ = floor_div * integer_places;
        } else {
          exponent_ = magnitude - (integer_places - 1);
        }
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
    double whole = has_whole ? std::floor(value) : 0;
    double rest = value - whole;
    Fraction f = s_.fixed_denominator > 0
                     ? Fraction{std::llround(rest * static_cast<double>(s_.fixed_denominator)),
                                s_.fixed_denominator}
                     : NearestFraction(rest, s_.MaxDenominator());
    if (has_whole && f.numerator >= f.denominator) {
      whole += 1;
      f.numerator = 0;
    }
    Decimal whole_digits = ToDecimal(whole);
    RoundToDecimals(&whole_digits, 0);
    std::string integer = IntegerDigits(whole_digits);
    blank_fraction_ = has_whole && f.numerator == 0;
    shows_zero_ = whole == 0 && f.numerator == 0;
    if (blank_fraction_ && integer.empty()) integer = "0";
    zone_text_[kInteger] = FillFromRight(integer, s_.placeholders[kInteger], s_.grouping);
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
  std::vector<std::string> zone_text_[kZones];
  std::string integer_digits_;
  int exponent_ = 0;
  bool blank_fraction_ = false;  // a whole number under a fraction format: blanks for the rest
  bool whole_blank_ = false;     // no whole number shown, so no separator before the fraction
  bool shows_zero_ = false;      // the value rounds to zero at the shown precision
};

std::string RenderDate(const Section& s, double serial, DateSystem date_system) {
  int64_t ticks_per_second = 1;
  for (int i = 0; i < s.second_decimals; ++i) ticks_per_second *= 10;
  const int64_t ticks_per_day = 86400 * ticks_per_second;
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
  int weekday = static_cast<int>((serial1900 + 6) % 7);

  // Chinese numerals show years digit by digit and the other parts as words (二十一日).
  const ChineseNumerals* numerals = NumeralsOf(s);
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
        digits.insert(0, s.second_decimals - digits.size(), '0');
        out.push_back('.');
        out.append(digits.substr(0, t.count));
        break;
      }
      case TokenKind::kAmPm: {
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
    if (t.kind == TokenKind::kLiteral) out.append(t.text);
    if (t.kind == TokenKind::kText) out.append(text);
  }
  return out;
}

}  // namespace

NumberFormat::NumberFormat() : NumberFormat("General") {}

NumberFormat::NumberFormat(std::string_view code) {
  // Formatting costs time in proportion to the code, for every cell that uses it.
  if (code.size() > kMaxCodeLength) code = "General";
  for (std::string_view text : SplitSections(code)) {
    Section section;
    SectionCompiler(text, &section).Compile();
    sections_.push_back(std::move(section));
  }
}

NumberFormat::NumberFormat(const NumberFormat&) = default;
NumberFormat::NumberFormat(NumberFormat&&) noexcept = default;
NumberFormat& NumberFormat::operator=(const NumberFormat&) = default;
NumberFormat& NumberFormat::operator=(NumberFormat&&) noexcept = default;
NumberFormat::~NumberFormat() = default;

bool NumberFormat::IsGeneral() const {
  return sections_.size() == 1 && sections_[0].tokens.size() == 1 &&
         sections_[0].tokens[0].kind == TokenKind::kGeneral;
}

std::string NumberFormat::Format(double value, DateSystem date_system) const {
  if (!std::isfinite(value)) return "#NUM!";
  // A trailing section holding @ is for text only.
  size_t count = sections_.size();
  if (count == 4 || (count > 1 && sections_[count - 1].has_text)) --count;
  if (count == 1 && sections_[0].has_text && !sections_[0].has_digits) count = 0;
  if (count == 0) return GeneralText(value);

  const Section* chosen = nullptr;
  bool conditional = std::any_of(sections_.begin(), sections_.begin() + count,
                                 [](const Section& s) { return s.compare != Compare::kNone; });
  bool show_magnitude = false;
  if (conditional) {
    for (size_t i = 0; i < count && !chosen; ++i) {
      if (sections_[i].Matches(value)) chosen = &sections_[i];
    }
    if (!chosen) return GeneralText(value);
    show_magnitude = chosen->ForNegativesOnly();
  } else if (value < 0 && count >= 2) {
    chosen = &sections_[1];
    show_magnitude = true;
  } else if (value == 0 && count >= 3) {
    chosen = &sections_[2];
  } else {
    chosen = &sections_[0];
  }
  bool negative = value < 0 && !show_magnitude;
  double magnitude = std::fabs(value);

  // A numerator this large would not fit the arithmetic; no spreadsheet shows it sensibly anyway.
  if (chosen->is_fraction) {
    double scaled = chosen->Scaled(magnitude);
    bool whole_less = chosen->placeholders[kInteger].empty();
    if (!std::isfinite(scaled) ||
        (whole_less && scaled * static_cast<double>(chosen->MaxDenominator()) >= 9e18)) {
      return GeneralText(value);
    }
  }
  if (chosen->is_date) {
    if (magnitude >= kLastSerial || (negative && !chosen->elapsed)) return GeneralText(value);
    std::string text = RenderDate(*chosen, magnitude, date_system);
    return negative ? "-" + text : text;
  }
  return NumberRenderer(*chosen, magnitude).Render(negative);
}

std::string NumberFormat::FormatText(std::string_view text) const {
  const Section* section = nullptr;
  if (sections_.size() >= 4) {
    section = &sections_[3];
  } else if (sections_.back().has_text) {
    section = &sections_.back();
  }
  return section ? RenderText(*section, text) : std::string(text);
}

std::string_view BuiltinNumberFormat(uint32_t id) {
  switch (id) {
    case 0:
      return "General";
    case 1:
      return "0";
    case 2:
      return "0.00";
    case 3:
      return "#,##0";
    case 4:
      return "#,##0.00";
    case 5:
      return "\"$\"#,##0_);(\"$\"#,##0)";
    case 6:
      return "\"$\"#,##0_);[Red](\"$\"#,##0)";
    case 7:
      return "\"$\"#,##0.00_);(\"$\"#,##0.00)";
    case 8:
      return "\"$\"#,##0.00_);[Red](\"$\"#,##0.00)";
    case 9:
      return "0%";
    case 10:
      return "0.00%";
    case 11:
      return "0.00E+00";
    case 12:
      return "# ?/?";
    case 13:
      return "# ?\?/?\?";
    case 14:
      return "m/d/yyyy";
    case 15:
      return "d-mmm-yy";
    case 16:
      return "d-mmm";
    case 17:
      return "mmm-yy";
    case 18:
      return "h:mm AM/PM";
    case 19:
      return "h:mm:ss AM/PM";
    case 20:
      return "h:mm";
    case 21:
      return "h:mm:ss";
    case 22:
      return "m/d/yyyy h:mm";
    case 27:
    case 36:
    case 50:
    case 52:
    case 57:
      return "yyyy\"年\"m\"月\"";
    case 28:
    case 29:
    case 51:
    case 53:
    case 54:
    case 58:
      return "m\"月\"d\"日\"";
    case 30:
      return "m-d-yy";
    case 31:
      return "yyyy\"年\"m\"月\"d\"日\"";
    case 32:
      return "h\"时\"mm\"分\"";
    case 33:
      return "h\"时\"mm\"分\"ss\"秒\"";
    case 34:
    case 55:
      return "上午/下午h\"时\"mm\"分\"";
    case 35:
    case 56:
      return "上午/下午h\"时\"mm\"分\"ss\"秒\"";
    case 37:
      return "#,##0_);(#,##0)";
    case 38:
      return "#,##0_);[Red](#,##0)";
    case 39:
      return "#,##0.00_);(#,##0.00)";
    case 40:
      return "#,##0.00_);[Red](#,##0.00)";
    case 41:
      return "_(* #,##0_);_(* (#,##0);_(* \"-\"_);_(@_)";
    case 42:
      return "_(\"$\"* #,##0_);_(\"$\"* (#,##0);_(\"$\"* \"-\"_);_(@_)";
    case 43:
      return "_(* #,##0.00_);_(* (#,##0.00);_(* \"-\"?\?_);_(@_)";
    case 44:
      return "_(\"$\"* #,##0.00_);_(\"$\"* (#,##0.00);_(\"$\"* \"-\"?\?_);_(@_)";
    case 45:
      return "mm:ss";
    case 46:
      return "[h]:mm:ss";
    case 47:
      return "mm:ss.0";
    case 48:
      return "##0.0E+0";
    case 49:
      return "@";
    default:
      return "";
  }
}

}  // namespace spreadsheet
