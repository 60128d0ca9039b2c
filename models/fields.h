#pragma once

// Decoder fields for the member kinds the records use, so each record lists its members once.
// A field refers to the member it fills, which must outlive it; a field is used by one thread at
// a time, and a wrong kind fails as Invalid.

#include <optional>
#include <string>
#include <string_view>

#include "internal/clock/time.h"
#include "internal/json/json.h"

namespace models {

inline json::Field TextField(std::string_view key, std::string* member) {
  return {key, [member](const json::Value& v) { return json::SetString(v, member); }};
}

inline json::Field OptionalTextField(std::string_view key, std::optional<std::string>* member) {
  return {key, [member](const json::Value& v) { return json::SetOptionalString(v, member); }};
}

inline json::Field BoolField(std::string_view key, bool* member) {
  return {key, [member](const json::Value& v) { return json::SetBool(v, member); }};
}

inline json::Field OptionalBoolField(std::string_view key, std::optional<bool>* member) {
  return {key, [member](const json::Value& v) { return json::SetOptionalBool(v, member); }};
}

// A time member: an RFC 3339 string; null leaves it as it is. Anything else fails ("expected an
// RFC 3339 time").
json::Field TimeField(std::string_view key, clock_time::Time* member);

}  // namespace models
