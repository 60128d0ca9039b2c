/*
 * Answers any request with status 200 and the same ready-made JSON text.
 */
#include "internal/handlers/schema_handler.h"

#include "internal/handlers/replies.h"

namespace handlers {

void SchemaHandler::Get(web::ResponseWriter& w, const web::Request&) const {
  WriteJSON(w, 200, description_);
}

}  // namespace handlers
