/*
 * Builds the decoder field for times, which are parsed before they are stored.
 */
#include "models/fields.h"

namespace models {

json::Field TimeField(std::string_view key, clock_time::Time* member) {
  return {key, [member](const json::Value& v) -> Status {
            if (v.is_null()) return Status::OK();
            std::optional<clock_time::Time> t;
            if (v.kind() == json::Value::Kind::kString) t = clock_time::ParseRFC3339(v.string());
            // t is empty for a non-string and for unparsable text alike, and *member is still
            // untouched.
            if (!t) return Status::Invalid("expected an RFC 3339 time");
            *member = *t;
            return Status::OK();
          }};
}

}  // namespace models
