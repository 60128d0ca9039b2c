#include "models/fields.h"

namespace models {

json::Field TimeField(std::string_view key, clock_time::Time* member) {
  return {key, [member](const json::Value& v) -> Status {
            if (v.is_null()) return Status::OK();
            if (v.kind() != json::Value::Kind::kString) {
              return Status::Invalid("Time.UnmarshalJSON: input is not a JSON string");
            }
            std::optional<clock_time::Time> t = clock_time::ParseRFC3339(v.string());
            if (!t) {
              return Status::Invalid("parsing time \"" + v.string() +
                                     "\" as \"2006-01-02T15:04:05Z07:00\": not an RFC 3339 time");
            }
            *member = *t;
            return Status::OK();
          }};
}

}  // namespace models
