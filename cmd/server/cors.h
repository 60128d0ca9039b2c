#pragma once

// The cross-origin rules of the service, as the outermost handler. The wrapper keeps nothing
// between requests, so it serves any number of them on any threads at once.

#include "internal/web/http.h"

namespace server {

// The outermost handler: lets pages from any origin call the service. Every reply carries
// Access-Control-Allow-Origin "*", Access-Control-Allow-Methods and Access-Control-Allow-Headers
// (replacing any values set before); a preflight, method exactly "OPTIONS", is answered 200 with
// an empty body here and never reaches next. Everything else goes on to next.
web::Handler CorsWrapper(web::Handler next);

}  // namespace server
