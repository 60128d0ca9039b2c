#pragma once

// Instants with the zone offset they were written in, read and written as RFC 3339 texts with
// nanoseconds, and the system clock in the local zone (TZ honoured). Times are plain values; every
// function here may be called from any thread at once.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace clock_time {

// Time is an instant to the nanosecond together with the zone offset (seconds east of UTC) it
// carries. The offset only shapes the text form; comparisons use the instant alone. The default
// value is the zero time, 0001-01-01T00:00:00Z.
class Time {
 public:
  Time() = default;
  static Time FromUnix(std::int64_t seconds, std::int32_t nanoseconds, std::int32_t offset_seconds);

  std::int64_t unix_seconds() const { return unix_seconds_; }
  std::int32_t nanoseconds() const { return nanoseconds_; }
  std::int32_t offset_seconds() const { return offset_seconds_; }
  bool IsZero() const;

  // Same instant, whatever the offsets.
  bool operator==(const Time& other) const {
    return unix_seconds_ == other.unix_seconds_ && nanoseconds_ == other.nanoseconds_;
  }
  bool Before(const Time& other) const {
    return unix_seconds_ < other.unix_seconds_ ||
           (unix_seconds_ == other.unix_seconds_ && nanoseconds_ < other.nanoseconds_);
  }
  // Identical instant and offset.
  bool SameAs(const Time& other) const {
    return *this == other && offset_seconds_ == other.offset_seconds_;
  }

  // RFC 3339 with nanoseconds: the fraction only when not zero, trailing zeros removed; "Z" for a
  // zero offset, else +hh:mm / -hh:mm.
  std::string Format() const;

 private:
  std::int64_t unix_seconds_ = kZeroUnixSeconds;
  std::int32_t nanoseconds_ = 0;
  std::int32_t offset_seconds_ = 0;
  static constexpr std::int64_t kZeroUnixSeconds = -62135596800;
};

// Reads RFC 3339 strictly: YYYY-MM-DD, "T", hh:mm:ss with a real calendar date, hours 00-23,
// minutes and seconds 00-59, an optional fraction ("." and digits; digits past the ninth are
// dropped), and "Z" or ±hh:mm (hours below 24, minutes below 60). The offset and fraction are
// kept. Anything else gives std::nullopt. This is the one reader for every time the service
// takes in, from requests and from its data files alike, so a time it accepts is always one
// that its data files can be read back with.
std::optional<Time> ParseRFC3339(std::string_view text);

// The source of the current time. Tests substitute their own.
using Clock = std::function<Time()>;

// The system clock's time with the local zone's offset at that instant.
Time Now();

// The offset of the local zone (TZ honoured) at the given instant, in seconds east of UTC.
std::int32_t LocalOffsetAt(std::int64_t unix_seconds);

}  // namespace clock_time
