/*
 * Builds the handlers that choose an operation from a request's method and path. Each dispatcher
 * returns a closure that owns the handlers given to it and changes nothing when called. Methods
 * are compared exactly, so "get" does not count as "GET".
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

// The fixed names are taken for POST only: GET on prefix + "import" still asks for the record with
// the id "import".
web::Handler RecordDispatcher(std::string prefix, RecordOperations operations) {
  return [prefix = std::move(prefix), ops = std::move(operations)](web::ResponseWriter& w,
                                                                   const web::Request& r) {
    // An operation left null is passed over here, and its POST then falls through to the 404 at
    // the end.
    if (ops.import && r.method == "POST" && r.path == prefix + "import") {
      ops.import(w, r);
      return;
    }
    if (ops.preview && r.method == "POST" && r.path == prefix + "import/preview") {
      ops.preview(w, r);
      return;
    }
    if (ops.reassign && r.method == "POST" && r.path == prefix + "reassign") {
      ops.reassign(w, r);
      return;
    }
    if (r.path.size() > prefix.size() && r.path.starts_with(prefix)) {
      std::string_view rest = std::string_view(r.path).substr(prefix.size());
      const std::size_t slash = rest.find('/');
      // The first slash must come after an id and start exactly "/complete". "7/complete" has it
      // at 1 and matches; "/complete" has it at 0 and "7/8/complete" leaves "/8/complete", so
      // neither does.
      if (ops.complete && r.method == "POST" && slash != 0 && slash != std::string_view::npos &&
          rest.substr(slash) == "/complete") {
        ops.complete(w, r);
        return;
      }
      // An id of "?x=1" is empty once cut before the "?", and gets 404.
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
    // An unknown method on a record ends here too, so PATCH "/api/customers/7" is 404, not 405.
    web::NotFound(w, r);
  };
}

web::Handler ImportLogDispatcher(web::Handler report, web::Handler undo) {
  return [report = std::move(report), undo = std::move(undo)](web::ResponseWriter& w,
                                                              const web::Request& r) {
    constexpr std::string_view kPrefix = "/api/imports/";
    // The prefix is not checked, so this handler belongs only on routes below it: substr throws
    // when the path is shorter than its 13 characters.
    const std::string_view rest = std::string_view(r.path).substr(kPrefix.size());
    const std::size_t slash = rest.find('/');
    if (slash == 0 || slash == std::string_view::npos) {
      web::NotFound(w, r);
      return;
    }
    // "12/undo" leaves "undo", while "12/x/undo" leaves "x/undo", which fits neither operation.
    const std::string_view operation = rest.substr(slash + 1);
    const web::Handler* handler = nullptr;
    std::string_view method;
    if (operation == "report.csv") {
      handler = &report;
      method = "GET";
    } else if (operation == "undo") {
      handler = &undo;
      method = "POST";
    }
    // The path is settled before the method, so an unknown operation is 404 whatever the method,
    // and 405 is kept for a known one.
    if (handler == nullptr) {
      web::NotFound(w, r);
    } else if (r.method != method) {
      web::Error(w, "Method not allowed", 405);
    } else {
      (*handler)(w, r);
    }
  };
}

// The views have a subtree of their own because below "/api/<name>/" the record dispatcher would
// read "values" or "export" as an id.
void AddViewRoutes(web::PathRouter& mux, std::string_view name, web::Handler values,
                   web::Handler export_all) {
  const std::string prefix = "/api/views/" + std::string(name);
  mux.Handle(prefix + "/values", GetOnlyDispatcher(std::move(values)));
  mux.Handle(prefix + "/export", GetOnlyDispatcher(std::move(export_all)));
}

}  // namespace server
