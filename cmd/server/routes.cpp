/*
 * Chooses a handler by method and path and calls it on the same writer and request. Each function
 * moves the handlers it is given into the closure it returns, which therefore owns them.
 */
#include "cmd/server/routes.h"

namespace server {

web::Handler CollectionDispatcher(web::Handler list, web::Handler create) {
  return [list = std::move(list), create = std::move(create)](web::ResponseWriter& w,
                                                              const web::Request& r) {
    if (r.method == "GET") {
      list(w, r);
    } else if (r.method == "POST") {
      create(w, r);
    } else {
      web::Error(w, "Method not allowed", 405);
    }
  };
}

web::Handler GetOnlyDispatcher(web::Handler get) {
  return [get = std::move(get)](web::ResponseWriter& w, const web::Request& r) {
    if (r.method == "GET") {
      get(w, r);
    } else {
      web::Error(w, "Method not allowed", 405);
    }
  };
}

web::Handler RecordDispatcher(std::string prefix, RecordOperations operations) {
  return [prefix = std::move(prefix), ops = std::move(operations)](web::ResponseWriter& w,
                                                                   const web::Request& r) {
    // Tested before the record branch, which has no POST. Other methods on this path treat
    // "import" as an identifier.
    if (ops.import && r.method == "POST" && r.path == prefix + "import") {
      ops.import(w, r);
      return;
    }
    if (r.path.size() > prefix.size() && r.path.starts_with(prefix)) {
      std::string_view rest = std::string_view(r.path).substr(prefix.size());
      // With prefix "/api/customers/", a rest of "7?x" leaves "7" and is served, while "?x" leaves
      // nothing and ends in 404.
      if (!rest.substr(0, rest.find('?')).empty()) {
        if (r.method == "GET") {
          ops.get(w, r);
          return;
        }
        if (r.method == "PUT") {
          ops.update(w, r);
          return;
        }
        if (r.method == "DELETE") {
          ops.remove(w, r);
          return;
        }
      }
    }
    // Also reached by an unlisted method on a valid record path, so PATCH gets 404 here, not 405.
    web::NotFound(w, r);
  };
}

}  // namespace server
