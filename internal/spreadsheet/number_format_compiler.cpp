/*
 * Turns a format code into the sections and tokens that the renderers walk. CompileNumberFormat
 * splits the code at its semicolons and runs one SectionCompiler per piece, which first decides
 * whether the piece is a date, then cuts it into tokens, then settles what depends on neighbouring
 * tokens: month or minute for dates; digit zones, fractions, commas and scaling for numbers.
 * SplitSections, LooksLikeDate and Tokenize scan the text separately, so they must agree on how
 * quotes, escapes and brackets are skipped. Nothing is rejected: text with no meaning becomes a
 * literal.
 */
#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "internal/ascii/ascii.h"
#include "internal/spreadsheet/number_format_internal.h"

namespace spreadsheet::internal {
namespace {

// Excel accepts codes of up to 255 characters; longer ones are taken for General.
constexpr size_t kMaxCodeLength = 1024;

// Length of the UTF-8 character starting at text[at], at least 1 and within text.
size_t CharLength(std::string_view text, size_t at) {
  unsigned char c = static_cast<unsigned char>(text[at]);
  // The length comes from the lead byte alone; the bytes after it are not checked. The min keeps a
  // character cut off at the end of the code within the text.
  size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  return std::min(length, text.size() - at);
}

constexpr std::string_view kChineseGeneral = "G/通用格式";
constexpr std::string_view kChineseAmPm = "上午/下午";

bool IsDigitToken(const Token& t) { return t.kind == TokenKind::kDigit; }

// Relies on the order of TokenKind: date and time kinds must stand at kYear or later, and the
// others before it.
bool IsDateToken(TokenKind kind) { return kind >= TokenKind::kYear; }

// Splits a code at the semicolons that are not quoted, escaped or inside brackets.
std::vector<std::string_view> SplitSections(std::string_view code) {
  std::vector<std::string_view> sections;
  size_t start = 0;
  for (size_t i = 0; i < code.size(); ++i) {
    char c = code[i];
    if (c == '"') {
      size_t end = code.find('"', i + 1);
      // An unclosed quote or bracket swallows the rest of the code, semicolons included, and so
      // ends the last section.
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
  // At least one section comes back, even for an empty code, and FormatText relies on that when it
  // calls back(). A final semicolon adds an empty section: "0;" gives "0" and "".
  sections.push_back(code.substr(std::min(start, code.size())));
  return sections;
}

// The tag must repeat a single letter, in either case: "h" and "HH" pass, "hm" does not.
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
      // An e does not count here, or "0.00E+00" would turn into a date. DateCode still reads e as
      // a year once something else has made the section a date.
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

// Compiles one section's text into the Section it is given, and serves for one Compile call. It
// keeps a view of the text and a reference to the section, so both must outlive it.
class SectionCompiler {
 public:
  SectionCompiler(std::string_view text, Section* section) : text_(text), section_(*section) {}

  void Compile() {
    // Must come before Tokenize, which consults is_date to choose between DateCode and NumberCode
    // and to accept elapsed tags and the Chinese AM/PM marker.
    section_.is_date = LooksLikeDate(text_);
    Tokenize();
    if (section_.is_date) {
      ResolveDateTokens();
    } else {
      LayOutNumber();
    }
    for (const Token& t : section_.tokens) {
      if (t.kind == TokenKind::kText) section_.has_text = true;
      // General counts as digits because it can show a number, so Format does not treat a section
      // holding both General and @ as text only.
      if (t.kind == TokenKind::kDigit || t.kind == TokenKind::kGeneral) section_.has_digits = true;
    }
  }

 private:
  std::vector<Token>& tokens() { return section_.tokens; }

  void AddLiteral(std::string_view literal) {
    // Adjacent literals merge into one token. LayOutFraction depends on this to find a fixed
    // denominator such as 16 whole, since its two characters arrive one at a time.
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
      // For [$-804] the symbol is empty and this may add an empty literal token, so code that
      // looks at a literal's first character must check for empty text first.
      AddLiteral(tag.substr(1, dash == std::string_view::npos ? std::string_view::npos : dash - 1));
      unsigned lcid = 0;
      if (dash != std::string_view::npos) {
        std::string_view id = tag.substr(dash + 1);
        auto parsed = std::from_chars(id.data(), id.data() + id.size(), lcid, 16);
        // The whole id must parse as hexadecimal, and its low 16 bits alone are compared, so 804
        // and 20804 both match. A later tag with a dash overrides an earlier one.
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
      // The two-character operators are tried first; otherwise "<=5" would be taken as "<" with
      // the unreadable operand "=5".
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
      // from_chars accepts a leading minus but not a plus.
      if (!number.empty() && number.front() == '+') number.remove_prefix(1);
      double operand = 0;
      auto parsed = std::from_chars(number.data(), number.data() + number.size(), operand);
      // A condition whose number cannot be read is dropped, which leaves the section
      // unconditional. Characters after a readable number are ignored.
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
        // A run of e counts as a four-digit year whatever its length, while a run of y keeps its
        // own length.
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
        // The markers are tried before the plain run of a, which needs three letters to be a
        // weekday; a shorter run returns 0 and ends up literal.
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
        // The point starts a fraction of a second when the nearest date token before it is a
        // second; literals in between are passed over. Elsewhere, as in "d.m", it stays a literal.
        for (auto t = tokens().rbegin(); t != tokens().rend(); ++t) {
          if (IsDateToken(t->kind)) {
            after_second = t->kind == TokenKind::kSecond || t->kind == TokenKind::kElapsedSeconds;
            break;
          }
        }
        if (!after_second || i + 1 >= text_.size() || text_[i + 1] != '0') return 0;
        int zeros = static_cast<int>(RunLength(i + 1));
        // The whole run of zeros is consumed but at most three are kept: ".0000" takes five
        // characters and counts as three decimals.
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
        // Returning 0 makes Tokenize emit the character as a literal, so the second point of
        // "0.0.0" is shown as written and does not open another zone.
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
        // E is an exponent when a sign follows it directly; in "0E0" it is a literal. The token's
        // count records whether that sign was a plus, and its symbol keeps the letter's case.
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
        // Matched as a word before the single-letter codes, because in a date section the letters
        // e in General would be read as years.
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
          // Takes a whole UTF-8 character, so a literal is not split between bytes. At least one
          // byte is consumed, which guarantees that the loop ends.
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
    // Unlike previous_date, this looks past AM/PM markers, so a marker between an m and the
    // seconds does not hide them.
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
        // In "yyyy-mm-dd h:mm" the first mm has a year before it and a day after, so it is a
        // month; the second follows an hour, so it is minutes. In "mm:ss" the second that follows
        // decides. Three or more letters are a month wherever they stand. Tokens are resolved from
        // left to right in place, so previous_date sees kinds already settled.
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
    // Both flags are set by NumberCode, so this must run after Tokenize. Returning false here
    // leaves the tokens untouched, and LayOutNumber then assigns the ordinary zones.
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
      // Nine digits at most are read, so the value stays within 999999999 and fits in 32 bits.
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
        // In "# ?/16 in" the literal "16 in" becomes "16", marked as the denominator, and a new
        // literal " in" after it. The insertion may move the tokens, so after and denominator must
        // not be used from here on; slash stays a valid index.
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
      // The zone moves on from left to right: "0.00E+00" gets one integer, two decimal and two
      // exponent placeholders.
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
      // A comma is judged by what stands on either side of its whole run, but it acts singly:
      // "0,," shifts by -3 twice, so 1234567 is scaled to about 1.23. In "#,##0," the first comma
      // groups and the last one scales.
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
    // Commas are removed after the loop has classified them, since it finds each run and its
    // neighbours by position in the list.
    std::erase_if(ts, [](const Token& t) { return t.kind == TokenKind::kComma; });
    for (Token& t : ts) {
      if (t.kind == TokenKind::kPercent) section_.shift += 2;
      if (t.kind == TokenKind::kExponent) section_.has_exponent = true;
      if (IsDigitToken(t)) {
        // count becomes the placeholder's index within its zone, matching its place in
        // placeholders: the four placeholders of "#,##0" are numbered 0 to 3.
        t.count = static_cast<int>(section_.placeholders[t.zone].size());
        section_.placeholders[t.zone].push_back(t.symbol);
      }
    }
    const std::vector<char>& integer = section_.placeholders[kInteger];
    // A # in the integer part together with an exponent selects engineering layout: "##0.0E+0" has
    // it, "0.00E+00" does not.
    section_.engineering =
        section_.has_exponent && std::find(integer.begin(), integer.end(), '#') != integer.end();
  }

  std::string_view text_;
  Section& section_;
  bool seen_point_ = false;
  bool seen_exponent_ = false;
};

}  // namespace

// The length limit is in bytes. The split sections are views into code, but tokens copy their
// literal text, so the result does not depend on code staying alive.
std::vector<Section> CompileNumberFormat(std::string_view code) {
  // Formatting costs time in proportion to the code, for every cell that uses it.
  if (code.size() > kMaxCodeLength) code = "General";
  std::vector<Section> sections;
  for (std::string_view text : SplitSections(code)) {
    Section section;
    SectionCompiler(text, &section).Compile();
    sections.push_back(std::move(section));
  }
  return sections;
}

}  // namespace spreadsheet::internal
