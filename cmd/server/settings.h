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

}  // namespace server
