#include "internal/handlers/schema_handler.h"

#include "internal/handlers/replies.h"
#include "models/schema.h"

namespace handlers {

SchemaHandler::SchemaHandler(const models::Edition& edition)
    : description_(models::DescribeRecords(edition)) {}

void SchemaHandler::Get(web::ResponseWriter& w, const web::Request&) const {
  WriteJSON(w, 200, description_);
}

}  // namespace handlers
