/*
 * Converts between RFC 3339 text and Time, and reads the system clock with its local offset.
 * Parsing walks the text from left to right, range-checks the fields, then subtracts the zone
 * offset, so a Time holds a UTC instant with the offset beside it. Format goes the other way: it
 * adds the offset back before splitting the seconds into a date and a time of day. The two
 * directions must stay inverses of each other.
 */
#include "internal/clock/time.h"

#include <ctime>

#include "internal/clock/calendar.h"

namespace clock_time {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly count digits at text[pos].
bool Digits(std::string_view text, std::size_t pos, std::size_t count, int* value) {
  // *value is written only on success, so a caller may read it only after a true result.
  if (pos + count > text.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (!IsDigit(text[pos + i])) return false;
    v = v * 10 + (text[pos + i] - '0');
  }
  *value = v;
  return true;
}

void AppendTwoDigits(std::string& out, int value) {
  out.push_back(static_cast<char>('0' + value / 10));
  out.push_back(static_cast<char>('0' + value % 10));
}

}  // namespace

std::optional<Time> ParseRFC3339(std::string_view text) {
  int year, month, day, hour, minute, second;
  // The length test must stand before text[4], since Digits vouches only for the four characters
  // it has read.
  if (!Digits(text, 0, 4, &year) || text.size() < 5 || text[4] != '-') return std::nullopt;
  if (!Digits(text, 5, 2, &month) || text.size() < 8 || text[7] != '-') return std::nullopt;
  if (!Digits(text, 8, 2, &day) || text.size() < 11 || text[10] != 'T') return std::nullopt;
  std::size_t pos = 11;
  if (!Digits(text, pos, 2, &hour)) return std::nullopt;
  pos += 2;
  if (pos >= text.size() || text[pos] != ':' || !Digits(text, pos + 1, 2, &minute))
    return std::nullopt;
  pos += 3;
  if (pos >= text.size() || text[pos] != ':' || !Digits(text, pos + 1, 2, &second))
    return std::nullopt;
  pos += 3;
  // The order matters: DaysInMonth is reached only with a month from 1 to 12. The time fields need
  // no lower bound because Digits accepts no sign.
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return std::nullopt;
  }

  std::int32_t nanoseconds = 0;
  // A point with no digit after it is not consumed; it stays at the front of the zone text, which
  // then matches no accepted form.
  if (pos + 1 < text.size() && text[pos] == '.' && IsDigit(text[pos + 1])) {
    ++pos;
    int digits = 0;
    while (pos < text.size() && IsDigit(text[pos])) {
      if (digits < 9) {
        nanoseconds = nanoseconds * 10 + (text[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    // Scales a short fraction to nanoseconds: ".5" leaves 5 after one digit, and eight
    // multiplications make it 500000000.
    for (; digits < 9; ++digits) nanoseconds *= 10;
  }

  std::int32_t offset = 0;
  std::string_view zone = text.substr(pos);
  if (zone != "Z") {
    int zone_hours, zone_minutes;
    // The exact size makes the fixed indexes valid and also refuses anything after the zone.
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' ||
        !Digits(zone, 1, 2, &zone_hours) || !Digits(zone, 4, 2, &zone_minutes)) {
      return std::nullopt;
    }
    if (zone_hours > 23 || zone_minutes > 59) return std::nullopt;
    offset = (zone_hours * 60 + zone_minutes) * 60;
    if (zone[0] == '-') offset = -offset;
  }

  // For 1970-01-01T08:00:00+08:00 this is 28800, and taking off the offset of 28800 gives instant
  // 0.
  std::int64_t local_seconds =
      DaysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  return Time::FromUnix(local_seconds - offset, nanoseconds, offset);
}

Time Time::FromUnix(std::int64_t seconds, std::int32_t nanoseconds, std::int32_t offset_seconds) {
  Time t;
  t.unix_seconds_ = seconds;
  t.nanoseconds_ = nanoseconds;
  t.offset_seconds_ = offset_seconds;
  return t;
}

bool Time::IsZero() const { return unix_seconds_ == kZeroUnixSeconds && nanoseconds_ == 0; }

std::string Time::Format() const {
  const std::int64_t local = unix_seconds_ + offset_seconds_;
  std::int64_t days = local / kSecondsPerDay;
  std::int64_t seconds_of_day = local % kSecondsPerDay;
  // Division truncates toward zero, so instants before 1970 need correcting: -1 gives day 0 and
  // second -1, which become day -1 and second 86399.
  if (seconds_of_day < 0) {
    seconds_of_day += kSecondsPerDay;
    --days;
  }
  const CivilDate date = CivilFromDays(days);
  std::string out;
  out.reserve(35);
  std::int64_t year = date.year;
  if (year < 0) {
    out.push_back('-');
    year = -year;
  }
  std::string year_digits = std::to_string(year);
  if (year_digits.size() < 4) out.append(4 - year_digits.size(), '0');
  out += year_digits;
  out.push_back('-');
  AppendTwoDigits(out, static_cast<int>(date.month));
  out.push_back('-');
  AppendTwoDigits(out, static_cast<int>(date.day));
  out.push_back('T');
  AppendTwoDigits(out, static_cast<int>(seconds_of_day / 3600));
  out.push_back(':');
  AppendTwoDigits(out, static_cast<int>(seconds_of_day / 60 % 60));
  out.push_back(':');
  AppendTwoDigits(out, static_cast<int>(seconds_of_day % 60));
  if (nanoseconds_ != 0) {
    char fraction[10];
    std::int32_t n = nanoseconds_;
    for (int i = 8; i >= 0; --i) {
      fraction[i] = static_cast<char>('0' + n % 10);
      n /= 10;
    }
    // This ends because a nonzero count has a nonzero digit; 500000000 is cut to length 1.
    int length = 9;
    while (fraction[length - 1] == '0') --length;
    out.push_back('.');
    out.append(fraction, static_cast<std::size_t>(length));
  }
  if (offset_seconds_ == 0) {
    out.push_back('Z');
  } else {
    // An offset of -19800 becomes -330 minutes: the sign goes out first, then 330 splits into 05
    // and 30.
    int minutes = offset_seconds_ / 60;
    out.push_back(minutes < 0 ? '-' : '+');
    if (minutes < 0) minutes = -minutes;
    AppendTwoDigits(out, minutes / 60);
    out.push_back(':');
    AppendTwoDigits(out, minutes % 60);
  }
  return out;
}

std::int32_t LocalOffsetAt(std::int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  // A failed conversion yields offset 0, which Format writes as "Z".
  if (localtime_r(&t, &local) == nullptr) return 0;
  return static_cast<std::int32_t>(local.tm_gmtoff);
}

Time Now() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return Time::FromUnix(now.tv_sec, static_cast<std::int32_t>(now.tv_nsec),
                        LocalOffsetAt(now.tv_sec));
}

}  // namespace clock_time
