#include "cmd/server/cors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace server {
namespace {

void ExpectCrossOriginHeaders(const web::Header& header) {
  // Comparing the whole list demands exactly one value, so a second one appended beside it would
  // fail too.
  EXPECT_EQ(header.Values("Access-Control-Allow-Origin"), std::vector<std::string>{"*"});
  EXPECT_EQ(header.Values("Access-Control-Allow-Methods"),
            std::vector<std::string>{"GET, POST, PUT, DELETE, OPTIONS"});
  EXPECT_EQ(header.Values("Access-Control-Allow-Headers"),
            std::vector<std::string>{"Content-Type, Authorization"});
}

web::Request MakeRequest(const std::string& method, const std::string& path) {
  web::Request r;
  r.method = method;
  r.path = path;
  r.target = path;
  return r;
}

// A next handler that answers the way the token check does and counts its calls.
class CorsWrapperTest : public testing::Test {
 protected:
  // The lambda uses members declared after this one; that works because it first runs in a test
  // body, when they are initialised.
  web::Handler wrapped_ = CorsWrapper([this](web::ResponseWriter& w, const web::Request& r) {
    ++calls_;
    seen_method_ = r.method;
    web::Error(w, "unauthorized", 401);
  });
  int calls_ = 0;
  std::string seen_method_;
};

TEST_F(CorsWrapperTest, AddsHeadersToTheNextHandlersReply) {
  // The two spellings that are not all capitals must go through to next like any other method.
  for (const char* method : {"GET", "POST", "DELETE", "options", "Options", "HEAD"}) {
    web::ResponseWriter w;
    wrapped_(w, MakeRequest(method, "/api/customers"));
    EXPECT_EQ(seen_method_, method);
    EXPECT_EQ(w.status(), 401) << method;
    ExpectCrossOriginHeaders(w.sent_header());
    EXPECT_EQ(w.sent_header().Get("Content-Type"), "text/plain; charset=utf-8") << method;
  }
  EXPECT_EQ(calls_, 6);
}

TEST_F(CorsWrapperTest, AnswersPreflightItselfOnEveryPath) {
  for (const char* path : {"/api/customers", "/no/such/route", "/static/app.js", ""}) {
    web::ResponseWriter w;
    wrapped_(w, MakeRequest("OPTIONS", path));
    EXPECT_TRUE(w.status_written()) << path;
    EXPECT_EQ(w.status(), 200) << path;
    EXPECT_EQ(w.body_size(), 0u) << path;
    EXPECT_FALSE(w.sent_header().Has("Content-Type")) << path;
    // Just the three cross-origin headers: a preflight reply carries nothing else.
    EXPECT_EQ(w.sent_header().fields().size(), 3u) << path;
    ExpectCrossOriginHeaders(w.sent_header());
  }
  EXPECT_EQ(calls_, 0);
}

TEST_F(CorsWrapperTest, ReplacesValuesSetBeforeIt) {
  web::ResponseWriter w;
  // Two earlier values, so the check fails if the wrapper adds to them or replaces only one.
  w.header().Add("Access-Control-Allow-Methods", "GET");
  w.header().Add("Access-Control-Allow-Methods", "PATCH");
  wrapped_(w, MakeRequest("OPTIONS", "/"));
  ExpectCrossOriginHeaders(w.sent_header());
}

}  // namespace
}  // namespace server
