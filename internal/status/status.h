#pragma once

#include <string>
#include <string_view>
#include <utility>

// Status is the outcome of an operation that can fail: either success, or a failure that carries
// the message text a caller shows or passes on. Failures travel as these values; nothing throws
// across a room's boundary.
class Status {
 public:
  Status() = default;
  static Status OK() { return Status(); }
  static Status Error(std::string message) { return Status(std::move(message)); }

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& message() const { return message_; }

 private:
  explicit Status(std::string message) : failed_(true), message_(std::move(message)) {}
  bool failed_ = false;
  std::string message_;
};

// SystemError gives the file-system failure text "OP PATH: cause", the cause being the system's
// description of errno_value in lower case ("open ./data/customers.json: permission denied").
Status SystemError(std::string_view op, std::string_view path, int errno_value);
