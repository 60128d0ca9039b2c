#include "cmd/server/cors.h"

#include <utility>

namespace server {

web::Handler CorsWrapper(web::Handler next) {
  return [next = std::move(next)](web::ResponseWriter& w, const web::Request& r) {
    web::Header& header = w.header();
    header.Set("Access-Control-Allow-Origin", "*");
    header.Set("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
    header.Set("Access-Control-Allow-Headers", "Content-Type, Authorization");
    // Method names are matched exactly: "options" is an ordinary request.
    if (r.method == "OPTIONS") {
      w.WriteStatus(200);
      return;
    }
    next(w, r);
  };
}

}  // namespace server
