/*
 * Writes instants as HTTP date text and reads three date forms back. Reading is driven by tables:
 * a form is an array of pieces, and ParseForm walks it from left to right. The Take helpers cut
 * what they match off the front of one shared view, so the order of the pieces is the order of the
 * text, while the numbers gather in a DateParts. Writing splits the seconds into a day number and
 * a second of the day, then fills a fixed template.
 */
#include "internal/web/http_date.h"

#include <array>
#include <cstdio>

#include "internal/ascii/ascii.h"
#include "internal/clock/calendar.h"

namespace web {
namespace {

using clock_time::CivilDate;
using clock_time::CivilFromDays;
using clock_time::DaysFromCivil;
using clock_time::DaysInMonth;

using namespace std::string_view_literals;

// Sunday must stay at index 0: FormatHttpDate indexes with (days % 7 + 11) % 7, which gives 4,
// Thursday, for day 0 and 3, Wednesday, for day -1.
constexpr std::array kShortDays = {"Sun"sv, "Mon"sv, "Tue"sv, "Wed"sv, "Thu"sv, "Fri"sv, "Sat"sv};
constexpr std::array kLongDays = {"Sunday"sv,   "Monday"sv, "Tuesday"sv, "Wednesday"sv,
                                  "Thursday"sv, "Friday"sv, "Saturday"sv};
constexpr std::array kShortMonths = {"Jan"sv, "Feb"sv, "Mar"sv, "Apr"sv, "May"sv, "Jun"sv,
                                     "Jul"sv, "Aug"sv, "Sep"sv, "Oct"sv, "Nov"sv, "Dec"sv};
constexpr std::int64_t kSecondsPerDay = 86400;

// The pieces a date form is made of.
enum class Field {
  kLiteral,
  kShortWeekday,
  kLongWeekday,
  kDayTwoDigits,  // "02"
  kDayPadded,     // " 2" or "12"
  kShortMonth,
  kYearFourDigits,
  kYearTwoDigits,  // 69..99 is 19xx, the rest 20xx
  kHour,           // one or two digits
  kMinute,
  kSecond,  // two digits, then an optional fraction
  kZone,    // a zone abbreviation, taken as UTC
};

// literal is used only with kLiteral; the other fields leave it empty.
struct Piece {
  Field field;
  std::string_view literal = {};
};

constexpr Piece Lit(std::string_view text) { return Piece{Field::kLiteral, text}; }

constexpr std::array kImfFixdate = {
    Piece{Field::kShortWeekday}, Lit(", "),   Piece{Field::kDayTwoDigits},   Lit(" "),
    Piece{Field::kShortMonth},   Lit(" "),    Piece{Field::kYearFourDigits}, Lit(" "),
    Piece{Field::kHour},         Lit(":"),    Piece{Field::kMinute},         Lit(":"),
    Piece{Field::kSecond},       Lit(" GMT"),
};
constexpr std::array kRfc850 = {
    Piece{Field::kLongWeekday}, Lit(", "), Piece{Field::kDayTwoDigits},  Lit("-"),
    Piece{Field::kShortMonth},  Lit("-"),  Piece{Field::kYearTwoDigits}, Lit(" "),
    Piece{Field::kHour},        Lit(":"),  Piece{Field::kMinute},        Lit(":"),
    Piece{Field::kSecond},      Lit(" "),  Piece{Field::kZone},
};
constexpr std::array kAsctime = {
    Piece{Field::kShortWeekday},   Lit(" "), Piece{Field::kShortMonth}, Lit(" "),
    Piece{Field::kDayPadded},      Lit(" "), Piece{Field::kHour},       Lit(":"),
    Piece{Field::kMinute},         Lit(":"), Piece{Field::kSecond},     Lit(" "),
    Piece{Field::kYearFourDigits},
};

bool IsDigit(std::string_view text, std::size_t at) {
  return at < text.size() && text[at] >= '0' && text[at] <= '9';
}

// Consumes one of names from the front of text; its index, or -1.
template <std::size_t N>
int TakeName(std::string_view& text, const std::array<std::string_view, N>& names) {
  // Only a prefix is compared, so "Sunday, ..." passes as "Sun" in the short form; the ", " that
  // must follow then fails on "day", and the long form gets its turn.
  for (std::size_t i = 0; i < N; ++i) {
    if (ascii::StartsWithIgnoreCase(text, names[i])) {
      text.remove_prefix(names[i].size());
      return static_cast<int>(i);
    }
  }
  return -1;
}

// Consumes exactly count digits; -1 when they are not there.
int TakeDigits(std::string_view& text, std::size_t count) {
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (!IsDigit(text, i)) return -1;
    value = value * 10 + (text[i] - '0');
  }
  // The digits are removed only after all of them were found, so a failed call leaves text as it
  // was.
  text.remove_prefix(count);
  return value;
}

// Consumes one digit, or two when a second follows.
int TakeOneOrTwoDigits(std::string_view& text) {
  return TakeDigits(text, IsDigit(text, 1) ? 2 : 1);
}

// Consumes a fraction such as ".25" after the seconds, when there is one; digits past the
// ninth are read and dropped.
std::int32_t TakeFraction(std::string_view& text) {
  // A point or comma without a digit behind it stays in text, where the literal that follows the
  // seconds then fails to match.
  if (text.size() < 2 || (text[0] != '.' && text[0] != ',') || !IsDigit(text, 1)) return 0;
  std::size_t end = 1;
  while (IsDigit(text, end)) ++end;
  std::int32_t nanos = 0;
  // Missing places count as zeros, so the result is in nanoseconds: ".25" becomes 250000000. Nine
  // places give at most 999999999, which fits 32 bits.
  for (std::size_t i = 1; i < 10; ++i) {
    nanos = nanos * 10 + (i < end ? text[i] - '0' : 0);
  }
  text.remove_prefix(end);
  return nanos;
}

bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }

// Consumes a zone abbreviation of three to five capital letters.
bool TakeZone(std::string_view& text) {
  // Counting runs on to six so that a longer run is seen as too long and refused, not cut to five.
  std::size_t length = 0;
  while (length < text.size() && length < 6 && IsUpper(text[length])) ++length;
  if (length < 3 || length > 5) return false;
  text.remove_prefix(length);
  return true;
}

struct DateParts {
  int year = 0;
  int month = 0;  // 1..12
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::int32_t nanos = 0;
};

// Cuts one field off text, stores its value in parts and checks its own range. The helpers' -1
// fails these checks, so after a false result parts may hold -1 and must not be used.
bool TakeField(Field field, std::string_view& text, DateParts& parts) {
  switch (field) {
    case Field::kLiteral:
      return false;
    case Field::kShortWeekday:
      return TakeName(text, kShortDays) >= 0;
    case Field::kLongWeekday:
      return TakeName(text, kLongDays) >= 0;
    case Field::kDayTwoDigits:
      parts.day = TakeDigits(text, 2);
      return parts.day >= 1 && parts.day <= 31;
    case Field::kDayPadded:
      // The form's own blank is already gone here, so this one is the padding: "Nov  6" has it,
      // "Nov 16" does not.
      if (text.starts_with(' ')) text.remove_prefix(1);
      parts.day = TakeOneOrTwoDigits(text);
      return parts.day >= 1 && parts.day <= 31;
    case Field::kShortMonth:
      // A name that is not found gives -1 + 1 = 0, which is no month.
      parts.month = TakeName(text, kShortMonths) + 1;
      return parts.month >= 1;
    case Field::kYearFourDigits:
      parts.year = TakeDigits(text, 4);
      return parts.year >= 0;
    case Field::kYearTwoDigits:
      parts.year = TakeDigits(text, 2);
      if (parts.year < 0) return false;
      // 94 becomes 1994 and 69 becomes 1969, but 68 becomes 2068.
      parts.year += parts.year >= 69 ? 1900 : 2000;
      return true;
    case Field::kHour:
      parts.hour = TakeOneOrTwoDigits(text);
      return parts.hour >= 0 && parts.hour < 24;
    case Field::kMinute:
      parts.minute = TakeDigits(text, 2);
      return parts.minute >= 0 && parts.minute < 60;
    case Field::kSecond:
      parts.second = TakeDigits(text, 2);
      // A leap second written as 60 is refused.
      if (parts.second < 0 || parts.second >= 60) return false;
      parts.nanos = TakeFraction(text);
      return true;
    case Field::kZone:
      return TakeZone(text);
  }
  return false;
}

template <std::size_t N>
std::optional<Instant> ParseForm(const std::array<Piece, N>& form, std::string_view text) {
  DateParts parts;
  for (const Piece& piece : form) {
    if (piece.field == Field::kLiteral) {
      if (!text.starts_with(piece.literal)) return std::nullopt;
      text.remove_prefix(piece.literal.size());
    } else if (!TakeField(piece.field, text, parts)) {
      return std::nullopt;
    }
  }
  // Text left over after the last piece, even one blank, makes the form fail.
  if (!text.empty()) return std::nullopt;
  // This has to wait for the whole form, since the day can come before the month and year it
  // depends on. TakeField let through any day up to 31, so 30 Feb is caught here.
  if (parts.day > DaysInMonth(parts.year, parts.month)) return std::nullopt;
  return Instant{DaysFromCivil(parts.year, parts.month, parts.day) * kSecondsPerDay +
                     parts.hour * 3600 + parts.minute * 60 + parts.second,
                 parts.nanos};
}

}  // namespace

std::string FormatHttpDate(Instant instant) {
  std::int64_t days = instant.seconds / kSecondsPerDay;
  std::int64_t second_of_day = instant.seconds % kSecondsPerDay;
  // Division rounds toward zero, so instants before 1970 can leave a negative remainder. For -1 it
  // gives day 0 and second -1, corrected to day -1 and second 86399, which is 23:59:59 on 31 Dec
  // 1969.
  if (second_of_day < 0) {
    second_of_day += kSecondsPerDay;
    --days;
  }
  CivilDate date = CivilFromDays(days);
  // 1970-01-01 was a Thursday.
  std::int64_t weekday = (days % 7 + 11) % 7;
  int hour = static_cast<int>(second_of_day / 3600);
  int minute = static_cast<int>(second_of_day / 60 % 60);
  int second = static_cast<int>(second_of_day % 60);
  // Only years of up to four digits fit the template below.
  if (date.year >= 0 && date.year <= 9999) {
    // Every file's modification time goes out in this form, so it is put together directly.
    std::string text = "Xxx, 00 Xxx 0000 00:00:00 GMT";
    // Fills width places from the right, so small values keep their leading zeros: 6 in two places
    // is "06". The offsets passed in are positions in the template.
    auto put_digits = [&text](std::size_t at, int value, int width) {
      for (int i = width - 1; i >= 0; --i, value /= 10) text[at + i] = static_cast<char>('0' + value % 10);
    };
    // Day and month names are three characters long, as are their placeholders, so the
    // replacements do not shift the later offsets.
    text.replace(0, 3, kShortDays[weekday]);
    put_digits(5, date.day, 2);
    text.replace(8, 3, kShortMonths[date.month - 1]);
    put_digits(12, static_cast<int>(date.year), 4);
    put_digits(17, hour, 2);
    put_digits(20, minute, 2);
    put_digits(23, second, 2);
    return text;
  }
  // Other years take more places or a sign. Even the extremes of 64-bit seconds give years of
  // twelve digits, so 80 bytes are enough.
  char text[80];
  std::snprintf(text, sizeof text, "%.3s, %02d %.3s %04lld %02d:%02d:%02d GMT",
                kShortDays[weekday].data(), date.day, kShortMonths[date.month - 1].data(),
                static_cast<long long>(date.year), hour, minute, second);
  return text;
}

std::optional<Instant> ParseHttpDate(std::string_view text) {
  // Each attempt works on its own copy of the view with fresh parts, so a form that fails halfway
  // does not disturb the next.
  if (auto instant = ParseForm(kImfFixdate, text)) return instant;
  if (auto instant = ParseForm(kRfc850, text)) return instant;
  return ParseForm(kAsctime, text);
}

}  // namespace web
