// Request paths as the router takes them: the input is a percent-encoded path. Decoding,
// cleaning and escaping must agree with each other, and the router must answer every path.

#include <cstdlib>

#include "fuzz/fuzz_input.h"
#include "fuzz/request_path.h"
#include "internal/web/http.h"
#include "internal/web/router.h"

namespace {

const web::PathRouter& Router() {
  static const web::PathRouter* router = [] {
    auto* mux = new web::PathRouter;
    web::Handler ok = [](web::ResponseWriter& w, const web::Request&) { w.WriteStatus(200); };
    for (const char* pattern : {"/", "/api/customers", "/api/customers/", "/static/", "/a/b/"}) {
      mux->Handle(pattern, ok);
    }
    return mux;
  }();
  return *router;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::AsText(data, size);
  std::string_view raw_path = fuzz::TakeLine(&input);
  std::optional<web::Request> r = fuzz::RequestForPath(raw_path, input);
  if (!r) return 0;

  std::string clean = web::CleanPath(r->path);
  if (web::CleanPath(clean) != clean) std::abort();
  std::optional<std::string> round_trip = web::Unescape(web::EscapePath(r->path), false);
  if (!round_trip || *round_trip != r->path) std::abort();
  (void)r->EscapedPath();
  (void)r->QueryValue("page");

  web::ResponseWriter w;
  Router().Route(w, *r);
  if (!w.status_written()) std::abort();
  return 0;
}
