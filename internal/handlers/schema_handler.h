#pragma once

// The description of the records, as the screen asks for it (models/schema.h).

#include <string>

#include "internal/web/http.h"
#include "models/edition.h"

namespace handlers {

// SchemaHandler answers with the edition's record description as JSON. The text is made once;
// Get keeps nothing, never waits and may run at once on any threads.
class SchemaHandler {
 public:
  explicit SchemaHandler(const models::Edition& edition);

  void Get(web::ResponseWriter& w, const web::Request& r) const;

 private:
  const std::string description_;
};

}  // namespace handlers
