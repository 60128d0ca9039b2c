#pragma once

// The description of the records, as the screen asks for it (models/schema.h).

#include <string>
#include <utility>

#include "internal/web/http.h"

namespace handlers {

// SchemaHandler answers with the description of the records as JSON, made once at start-up
// (models::DescribeRecords). Get keeps nothing, never waits and may run at once on any threads.
class SchemaHandler {
 public:
  explicit SchemaHandler(std::string description) : description_(std::move(description)) {}

  void Get(web::ResponseWriter& w, const web::Request& r) const;

 private:
  const std::string description_;
};

}  // namespace handlers
