/*
 * Checks the time functions through their public interface: text is parsed and formatted again,
 * malformed text is refused, comparisons ignore the offset, and the local offset follows TZ. The
 * expected strings pin the written form exactly, so a change to Format shows up here even when the
 * instant is still right.
 */
#include "internal/clock/time.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace clock_time {
namespace {

struct RoundTrip {
  const char* input;
  const char* written;
};

// The written text differs from the input where Format shortens it: trailing zeros of the fraction
// go, a tenth digit is dropped rather than rounded, and "+00:00" becomes "Z".
TEST(TimeTest, ReadsAndWritesRFC3339KeepingOffsetAndFraction) {
  const RoundTrip cases[] = {
      {"2024-05-01T09:30:00Z", "2024-05-01T09:30:00Z"},
      {"2024-05-01T09:30:00.500000000+08:00", "2024-05-01T09:30:00.5+08:00"},
      {"2024-05-01T09:30:00.123456789-05:30", "2024-05-01T09:30:00.123456789-05:30"},
      {"2024-05-01T09:30:00.1234567891Z", "2024-05-01T09:30:00.123456789Z"},
      {"2024-05-01T09:30:00+00:00", "2024-05-01T09:30:00Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"2024-02-29T23:59:59Z", "2024-02-29T23:59:59Z"},
      {"1969-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59.999999999Z"},
  };
  for (const RoundTrip& c : cases) {
    std::optional<Time> t = ParseRFC3339(c.input);
    // Stops the test before an empty optional is dereferenced below.
    ASSERT_TRUE(t) << c.input;
    EXPECT_EQ(t->Format(), c.written) << c.input;
  }
}

// Most entries differ from a readable time in one detail, so each points at one check of the
// parser.
TEST(TimeTest, StrictReaderRefusesWhatIsNotRFC3339) {
  const char* refused[] = {
      "",
      "2024-05-01 09:30:00Z",       // blank instead of T
      "2024-05-01T09:30:00",        // no zone
      "2024-05-01t09:30:00Z",       // lower-case t
      "2024-05-01T09:30:00z",       // lower-case z
      "2023-02-29T00:00:00Z",       // no such day
      "2024-13-01T00:00:00Z",       // no such month
      "2024-05-01T24:00:00Z",       // hour 24
      "2024-05-01T9:30:00Z",        // one-digit hour
      "2024-05-01T09:60:00Z",       // minute 60
      "2024-05-01T09:30:60Z",       // second 60
      "2024-05-01T09:30:00,5Z",     // comma fraction
      "2024-05-01T09:30:00.Z",      // fraction without digits
      "2024-05-01T09:30:00+0800",   // offset without colon
      "2024-05-01T09:30:00+24:00",  // offset hour 24
      "2024-05-01T09:30:00+08:60",  // offset minute 60
      "2024-05-01T09:30:00-24:50",  // offset beyond a day (found by fuzzing)
      "2024-05-01T09:30:00Z ",      // trailing blank
      "24-05-01T09:30:00Z",
  };
  for (const char* text : refused) EXPECT_FALSE(ParseRFC3339(text)) << text;
}

TEST(TimeTest, ComparesByInstantOnly) {
  // 08:00 at +08:00 less eight hours is 00:00 UTC, so both values hold the same seconds and differ
  // only in offset.
  Time utc = *ParseRFC3339("2024-05-01T00:00:00Z");
  Time shanghai = *ParseRFC3339("2024-05-01T08:00:00+08:00");
  EXPECT_TRUE(utc == shanghai);
  EXPECT_FALSE(utc.SameAs(shanghai));
  EXPECT_FALSE(utc.Before(shanghai));
  Time later = *ParseRFC3339("2024-05-01T00:00:00.000000001Z");
  EXPECT_TRUE(utc.Before(later));
  EXPECT_TRUE(Time().IsZero());
  EXPECT_EQ(Time().Format(), "0001-01-01T00:00:00Z");
}

// TZ belongs to the whole process, and tzset makes the C library take up each new value. The zone
// is left at UTC afterwards, not put back to what it was.
TEST(TimeTest, NowCarriesTheLocalOffset) {
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  EXPECT_EQ(Now().offset_seconds(), 8 * 3600);
  EXPECT_EQ(Time::FromUnix(0, 0, LocalOffsetAt(0)).Format(), "1970-01-01T08:00:00+08:00");
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(Now().offset_seconds(), 0);
}

}  // namespace
}  // namespace clock_time
