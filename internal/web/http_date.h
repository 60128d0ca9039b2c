#pragma once

// Instants as HTTP headers carry them: the Date of every response, Last-Modified,
// If-Modified-Since and the like. Both functions are pure and may be called from any thread.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace web {

// An instant in seconds and nanoseconds since 1970-01-01 UTC; nanos always lies in [0, 1e9), so
// an instant before 1970 with a fraction has seconds rounded down.
struct Instant {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;

  auto operator<=>(const Instant&) const = default;
  Instant TruncatedToSeconds() const { return Instant{seconds, 0}; }
};

// "Mon, 02 Jan 2006 15:04:05 GMT", the fraction dropped.
std::string FormatHttpDate(Instant instant);

// Reads the three forms HTTP allows: "Mon, 02 Jan 2006 15:04:05 GMT", the obsolete
// "Monday, 02-Jan-06 15:04:05 GMT" and the asctime form "Mon Jan  2 15:04:05 2006". The
// weekday is read but not checked against the date; a fraction after the seconds is kept.
// std::nullopt for anything else, an impossible date included.
std::optional<Instant> ParseHttpDate(std::string_view text);

}  // namespace web
