#pragma once

// The method dispatchers between the router and the handler operations. They keep no state and
// answer the requests they cannot place with 405 "Method not allowed" or 404 "404 page not
// found".

#include <string>

#include "internal/web/http.h"
#include "internal/web/router.h"

namespace server {

// Binds a handler operation of an object that outlives the routes.
template <typename Object>
web::Handler Bind(const Object& object,
                  void (Object::*operation)(web::ResponseWriter&, const web::Request&) const) {
  return [&object, operation](web::ResponseWriter& w, const web::Request& r) {
    (object.*operation)(w, r);
  };
}

// An exact collection path: GET lists, POST creates, any other method is 405.
web::Handler CollectionDispatcher(web::Handler list, web::Handler create);

// A single-operation path answering GET only, any other method 405.
web::Handler GetOnlyDispatcher(web::Handler get);

// The operations a record subtree offers. import, when set, takes POST on prefix + "import",
// preview POST on prefix + "import/preview", and complete POST on prefix + <id> + "/complete".
struct RecordOperations {
  web::Handler get;
  web::Handler update;
  web::Handler remove;
  web::Handler import;
  web::Handler preview;
  web::Handler complete;
  web::Handler reassign;  // POST on prefix + "reassign", when set
};

// A record subtree such as "/api/customers/": a path with an identifier after prefix (the rest,
// cut before a "?", is not empty) goes by method to get, update or remove; all else is 404.
web::Handler RecordDispatcher(std::string prefix, RecordOperations operations);

// The imports subtree "/api/imports/": GET "/api/imports/<id>/report.csv" goes to report, POST
// "/api/imports/<id>/undo" to undo (another method on either is 405); all else is 404.
web::Handler ImportLogDispatcher(web::Handler report, web::Handler undo);

// The list views of the record type called name, beside its collection: GET
// "/api/views/<name>/values" goes to values and GET "/api/views/<name>/export" to export
// (handlers/list_views.h); another method is 405.
void AddViewRoutes(web::PathRouter& mux, std::string_view name, web::Handler values,
                   web::Handler export_all);

}  // namespace server
