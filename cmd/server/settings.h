#pragma once

// The settings start-up reads from the environment.

#include <cstdlib>
#include <string>

namespace server {

// The variable's value; an unset variable and an empty one read alike.
inline std::string Setting(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

// The variable's value as a whole number of at most nine digits; fallback when it is unset,
// empty or not such a number.
inline long WholeSetting(const char* name, long fallback) {
  const std::string text = Setting(name);
  if (text.empty() || text.size() > 9) return fallback;
  long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return fallback;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace server
