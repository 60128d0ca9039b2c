#pragma once

// Proleptic Gregorian calendar arithmetic, exact for every day an int64 count of days can name.
// Pure functions: safe from any thread, and nothing here fails.

#include <cstdint>

namespace clock_time {

struct CivilDate {
  std::int64_t year;
  int month;  // 1-12
  int day;    // 1-31
};

// Days since 1970-01-01 of a date, and back.
std::int64_t DaysFromCivil(std::int64_t year, int month, int day);
CivilDate CivilFromDays(std::int64_t days);

bool IsLeapYear(std::int64_t year);
int DaysInMonth(std::int64_t year, int month);

}  // namespace clock_time
