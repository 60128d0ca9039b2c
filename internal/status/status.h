#pragma once

// Status is the outcome of an operation that can fail: either success, or a failure that carries
// a code and the message text a caller shows or passes on. Failures travel as these values;
// nothing throws across a room's boundary.
//
// The code says what kind of failure it is, so that a caller can choose its answer without
// reading the message; the message says what went wrong in words a person reads, and is passed
// on unchanged (it often reaches clients as it is). A caller that must tell two outcomes apart
// tests the code, never the message.
//
// Status is [[nodiscard]]: every Status returned must be looked at. Where dropping one is right,
// the caller says so with IgnoreError() and a comment saying why.
//
// A Status is a plain value: copyable, movable, and safe to read from several threads at once;
// writing one from one thread while another reads it needs outside synchronisation.

#include <string>
#include <string_view>
#include <utility>

enum class StatusCode {
  kOk,
  // What was asked for does not exist (an unknown name, a part that is missing).
  kNotFound,
  // The system or a peer failed the operation: a file or a socket could not be opened, read,
  // written or flushed, an address could not be bound, memory ran out, a remote service answered
  // with a failure.
  kIoError,
  // A data file that does not read: it cannot be read, or its content is not what it must hold.
  kCorrupt,
  // The input is bad: a request, an upload, a setting or a value that does not follow its rules.
  kInvalid,
};

class [[nodiscard]] Status {
 public:
  // Success.
  Status() = default;
  static Status OK() { return Status(); }

  // Failures of each kind, carrying message as it is.
  static Status NotFound(std::string message) {
    return Status(StatusCode::kNotFound, std::move(message));
  }
  static Status IoError(std::string message) {
    return Status(StatusCode::kIoError, std::move(message));
  }
  static Status Corrupt(std::string message) {
    return Status(StatusCode::kCorrupt, std::move(message));
  }
  static Status Invalid(std::string message) {
    return Status(StatusCode::kInvalid, std::move(message));
  }

  bool ok() const { return code_ == StatusCode::kOk; }
  explicit operator bool() const { return ok(); }
  StatusCode code() const { return code_; }
  // Empty on success.
  const std::string& message() const { return message_; }

  // The same failure with prefix put before its message, as a caller adds where it happened
  // ("listen tcp: " + message); success stays success.
  Status WithPrefix(std::string_view prefix) const {
    if (ok()) return *this;
    return Status(code_, std::string(prefix) + message_);
  }

  // Drops this status on purpose. Use only where the outcome cannot change what the caller does,
  // with a comment saying why.
  void IgnoreError() const {}

 private:
  Status(StatusCode code, std::string message) : code_(code), message_(std::move(message)) {}
  StatusCode code_ = StatusCode::kOk;
  std::string message_;
};

// SystemError gives the I/O failure "OP PATH: cause", the cause being the system's description of
// errno_value in lower case ("open ./data/customers.json: permission denied").
Status SystemError(std::string_view op, std::string_view path, int errno_value);
