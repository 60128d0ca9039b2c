/*
 * Turns an errno value into an I/O failure, building its message in one buffer.
 */
#include "internal/status/status.h"

#include <cstring>

#include "internal/ascii/ascii.h"

Status SystemError(std::string_view op, std::string_view path, int errno_value) {
  std::string cause = std::strerror(errno_value);
  if (!cause.empty()) cause[0] = ascii::ToLower(cause[0]);
  std::string message;
  // The 3 counts the space and the ": " separator.
  message.reserve(op.size() + path.size() + cause.size() + 3);
  message.append(op).append(" ").append(path).append(": ").append(cause);
  return Status::IoError(std::move(message));
}
