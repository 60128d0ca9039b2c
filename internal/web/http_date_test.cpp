/*
 * Checks both directions of the date conversion against fixed instants, then against each other.
 * The cases sit at the edges: the epoch, leap years, the two-digit year split and the ends of the
 * 64-bit range.
 */
#include "internal/web/http_date.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace web {
namespace {

// 1994-11-06 08:49:37 UTC, the example date of the HTTP standards.
constexpr Instant kExample{784111777, 0};

TEST(HttpDateTest, FormatsInGmt) {
  EXPECT_EQ(FormatHttpDate(kExample), "Sun, 06 Nov 1994 08:49:37 GMT");
  // The fraction is dropped, not rounded up to the next second.
  EXPECT_EQ(FormatHttpDate(Instant{784111777, 999999999}), "Sun, 06 Nov 1994 08:49:37 GMT");
  // 2000 is a leap year because 400 divides it; 1900, refused further down, is not.
  EXPECT_EQ(FormatHttpDate(Instant{951782400, 0}), "Tue, 29 Feb 2000 00:00:00 GMT");
  EXPECT_EQ(FormatHttpDate(Instant{-1, 0}), "Wed, 31 Dec 1969 23:59:59 GMT");
}

TEST(HttpDateTest, FormatsAnyModificationTime) {
  // File times come from the file system and may be anything.
  EXPECT_EQ(FormatHttpDate(Instant{-62135596800, 0}), "Mon, 01 Jan 0001 00:00:00 GMT");
  // These years have far more than four digits, so only the ending is checked.
  for (std::int64_t seconds : {INT64_MIN, INT64_MAX}) {
    EXPECT_TRUE(FormatHttpDate(Instant{seconds, 0}).ends_with(" GMT")) << seconds;
  }
}

TEST(HttpDateTest, ReadsTheThreeForms) {
  EXPECT_EQ(ParseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), kExample);
  EXPECT_EQ(ParseHttpDate("Sunday, 06-Nov-94 08:49:37 GMT"), kExample);
  EXPECT_EQ(ParseHttpDate("Sun Nov  6 08:49:37 1994"), kExample);
  // A two-digit day has no padding blank; ten days later is 864000 seconds more.
  EXPECT_EQ(ParseHttpDate("Sun Nov 16 08:49:37 1994"), (Instant{kExample.seconds + 864000, 0}));
}

TEST(HttpDateTest, ReadsLenientDetails) {
  // Names in any letter case, a weekday that does not fit the date, a one-digit hour and a
  // fraction after the seconds.
  EXPECT_EQ(ParseHttpDate("mon, 06 NOV 1994 08:49:37 GMT"), kExample);
  EXPECT_EQ(ParseHttpDate("Sun, 06 Nov 1994 8:49:37 GMT"), kExample);
  EXPECT_EQ(ParseHttpDate("Sun, 06 Nov 1994 08:49:37.25 GMT"),
            (Instant{kExample.seconds, 250000000}));
  // Year 69 is read as 1969: 56 days before the epoch is -4838400, plus 31777 seconds for 08:49:37
  // gives -4806623. Year 68 on the next line is read as 2068.
  EXPECT_EQ(ParseHttpDate("Sunday, 06-Nov-69 08:49:37 UTC"), (Instant{-4806623, 0}));
  EXPECT_EQ(ParseHttpDate("Sunday, 06-Nov-68 08:49:37 GMT"), (Instant{3119417377, 0}));
}

TEST(HttpDateTest, RefusesOtherTexts) {
  // Several texts miss a valid form by one detail, such as a trailing blank, a one-digit day or a
  // lower-case "gmt", which is a literal and compared exactly, unlike the names.
  for (const char* text : {
           "",
           "Sun, 06 Nov 1994 08:49:37",
           "Sun, 06 Nov 1994 08:49:37 GMT ",
           "Sun, 6 Nov 1994 08:49:37 GMT",
           "Sun, 06 Nov 94 08:49:37 GMT",
           "Sun, 30 Feb 1994 08:49:37 GMT",
           "Sun, 29 Feb 1900 08:49:37 GMT",
           "Sun, 00 Nov 1994 08:49:37 GMT",
           "Sun, 06 Nov 1994 24:00:00 GMT",
           "Sun, 06 Nov 1994 08:60:00 GMT",
           "Sun, 06 Nov 1994 08:49:60 GMT",
           "Xyz, 06 Nov 1994 08:49:37 GMT",
           "Sun, 06 Nox 1994 08:49:37 GMT",
           "Sun, 06 Nov 1994 08:49:37 gmt",
           "1994-11-06T08:49:37Z",
       }) {
    EXPECT_FALSE(ParseHttpDate(text).has_value()) << text;
  }
}

TEST(HttpDateTest, RoundTripsWholeSeconds) {
  // The last value is 9999-12-31 23:59:59, the latest second that a four-digit year can carry.
  for (std::int64_t seconds :
       {std::int64_t{0}, std::int64_t{1700000000}, std::int64_t{253402300799}}) {
    EXPECT_EQ(ParseHttpDate(FormatHttpDate(Instant{seconds, 0})), (Instant{seconds, 0}));
  }
}

}  // namespace
}  // namespace web
