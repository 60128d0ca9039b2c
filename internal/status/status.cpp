#include "internal/status/status.h"

#include <cctype>
#include <cstring>

Status SystemError(std::string_view op, std::string_view path, int errno_value) {
  std::string cause = std::strerror(errno_value);
  if (!cause.empty())
    cause[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(cause[0])));
  std::string message;
  message.reserve(op.size() + path.size() + cause.size() + 3);
  message.append(op).append(" ").append(path).append(": ").append(cause);
  return Status::IoError(std::move(message));
}
