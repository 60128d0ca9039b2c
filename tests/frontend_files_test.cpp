// The front-end files, the fallback page and the cross-origin wrapper through server and
// server-login.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "tests/support/program.h"

namespace {

using testing_support::HttpResponse;
using testing_support::Program;

// No request in this file sends a token. The files and pages have to be served without one even
// though an account is configured.
const std::map<std::string, std::string> kAccount = {
    {"AUTH_USERNAME", "admin"}, {"AUTH_PASSWORD", "secret pass"}, {"JWT_SECRET", "k3y"}};
const std::string kIndex = "<!doctype html><title>desk</title>\n";
const std::string kApp = "console.log('desk');\n";

// Called for 200, 301, 404, preflight and 401 replies alike, so the wrapper has to add these
// headers outside routing and outside the token check.
void ExpectCrossOriginHeaders(const HttpResponse& r) {
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(r.Header("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
  EXPECT_EQ(r.Header("Access-Control-Allow-Headers"), "Content-Type, Authorization");
}

// The body is compared whole, with its closing newline, and the plain-text type tells this reply
// from the HTML index page.
void ExpectNotFound(const HttpResponse& r) {
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
  ExpectCrossOriginHeaders(r);
}

// Last-Modified only has to be present, because its value follows the moment the test wrote the
// file.
void ExpectIndexPage(const HttpResponse& r) {
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kIndex);
  EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(kIndex.size()));
  EXPECT_FALSE(r.Header("Last-Modified").empty());
  ExpectCrossOriginHeaders(r);
}

// The location is compared as sent, not resolved, so a relative redirect must stay relative.
void ExpectRedirect(const HttpResponse& r, const std::string& location) {
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.Header("Location"), location);
  ExpectCrossOriginHeaders(r);
}

// One program per test, in its own working folder; the front-end files are written into its
// ./frontend while it runs, since every request opens them afresh.
class FrontendFilesTest : public testing::TestWithParam<std::string> {
 protected:
  // A fatal failure here keeps the test body from running, so tests may use program_ unchecked.
  // The folder is checked before any Write, which would otherwise create it and hide a start-up
  // that did not.
  void SetUp() override {
    program_ = Program::Start(GetParam(), kAccount);
    ASSERT_NE(program_, nullptr);
    frontend_ = program_->workdir() + "/frontend";
    ASSERT_TRUE(std::filesystem::is_directory(frontend_)) << "made at start-up";
  }

  // The temporary stream closes at the end of its statement, so the content is on disk before the
  // next request. Binary mode keeps the byte counts that the length checks rely on.
  void Write(const std::string& relative, const std::string& content) {
    std::filesystem::path path = frontend_ + "/" + relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }

  HttpResponse Get(const std::string& target, const testing_support::HeaderList& headers = {}) {
    return program_->Request("GET", target, "", headers);
  }

  std::unique_ptr<Program> program_;
  std::string frontend_;
};

TEST_P(FrontendFilesTest, ServesStaticFiles) {
  Write("app.js", kApp);
  HttpResponse r = Get("/static/app.js");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kApp);
  EXPECT_EQ(r.Header("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(kApp.size()));
  EXPECT_EQ(r.Header("Accept-Ranges"), "bytes");
  ExpectCrossOriginHeaders(r);

  // A HEAD reply has no body but must still announce the 21 bytes that a GET would send.
  HttpResponse head = program_->Request("HEAD", "/static/app.js");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(kApp.size()));
  EXPECT_EQ(head.Header("Last-Modified"), r.Header("Last-Modified"));

  // Sends back the exact date of the first reply. A file no newer than that date counts as
  // unchanged, so equality must give 304.
  HttpResponse cached = Get("/static/app.js", {{"If-Modified-Since", r.Header("Last-Modified")}});
  EXPECT_EQ(cached.status, 304);
  EXPECT_EQ(cached.body, "");

  ExpectNotFound(Get("/static/missing.png"));
}

TEST_P(FrontendFilesTest, ServesRangesFromTheFile) {
  Write("digits.txt", "0123456789");
  // Both ends of a byte range are inclusive: 2-4 is three bytes, "234", out of ten.
  HttpResponse one = Get("/static/digits.txt", {{"Range", "bytes=2-4"}});
  EXPECT_EQ(one.status, 206);
  EXPECT_EQ(one.Header("Content-Range"), "bytes 2-4/10");
  EXPECT_EQ(one.body, "234");

  // "-1" means the last byte, which is 9-9 in a ten-byte file. The server picks the boundary, so
  // only the prefix of the type is compared and the parts are searched for.
  HttpResponse several = Get("/static/digits.txt", {{"Range", "bytes=0-0,-1"}});
  EXPECT_EQ(several.status, 206);
  EXPECT_TRUE(several.Header("Content-Type").starts_with("multipart/byteranges; boundary="));
  EXPECT_NE(several.body.find("Content-Range: bytes 0-0/10\r\n"), std::string::npos);
  EXPECT_NE(several.body.find("Content-Range: bytes 9-9/10\r\n"), std::string::npos);

  // Ten bytes occupy offsets 0 to 9, so a range starting at 10 is the first that cannot overlap
  // the file.
  HttpResponse refused = Get("/static/digits.txt", {{"Range", "bytes=10-"}});
  EXPECT_EQ(refused.status, 416);
  EXPECT_EQ(refused.Header("Content-Range"), "bytes */10");
  EXPECT_EQ(refused.body, "invalid range: failed to overlap\n");

  // As many one-byte ranges as a request head can carry: the whole file, and the server lives.
  const std::string large(200'000, 'x');
  Write("large.txt", large);
  std::string many = "bytes=0-0";
  // Only even offsets are asked for (0-0, 2-2, 4-4), so no two ranges touch. The list reaches a
  // million characters before the offsets pass about 160,000, so each range lies inside the
  // 200,000-byte file and none is refused for its position.
  for (int i = 1; many.size() < 1'000'000; ++i)
    many += "," + std::to_string(2 * i) + "-" + std::to_string(2 * i);
  HttpResponse whole = Get("/static/large.txt", {{"Range", many}});
  EXPECT_EQ(whole.status, 200);
  // Comparing inside EXPECT_TRUE keeps a failure from printing both large strings.
  EXPECT_TRUE(whole.body == large);
  EXPECT_EQ(Get("/static/digits.txt").status, 200);
}

TEST_P(FrontendFilesTest, ListsFoldersUnlessTheyHoldAnIndexPage) {
  Write("app.js", kApp);
  Write("css/site.css", "body {}\n");
  const std::string head =
      "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  HttpResponse css = Get("/static/css/");
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(css.body, head + "<a href=\"site.css\">site.css</a>\n</pre>\n");

  HttpResponse root = Get("/static/");
  // Entries come in name order, and a folder is marked by a trailing slash in both link and text.
  EXPECT_EQ(root.body, head + "<a href=\"app.js\">app.js</a>\n<a href=\"css/\">css/</a>\n</pre>\n");

  // Written last, because from here on the same address answers with the page instead of the
  // listing.
  Write("index.html", kIndex);
  ExpectIndexPage(Get("/static/"));
}

TEST_P(FrontendFilesTest, RedirectsToCanonicalPaths) {
  Write("index.html", kIndex);
  Write("css/site.css", "body {}\n");
  ExpectRedirect(Get("/static"), "/static/");
  ExpectRedirect(Get("/static/index.html"), "./");
  ExpectRedirect(Get("/index.html"), "./");
  // Relative to /static/css, "css/?v=2" resolves to /static/css/?v=2, so the query survives the
  // redirect.
  ExpectRedirect(Get("/static/css?v=2"), "css/?v=2");
  // A file asked for with a trailing slash counts as a folder level, so "../site.css" leads back
  // to /static/css/site.css.
  ExpectRedirect(Get("/static/css/site.css/"), "../site.css");
}

TEST_P(FrontendFilesTest, AnswersOtherPathsWithTheIndexPage) {
  // Without an index page even the root is a 404. The same running program serves the page once it
  // is written.
  ExpectNotFound(Get("/"));
  Write("index.html", kIndex);
  // The fallback does not depend on the method: POST and DELETE get the page just as GET does.
  ExpectIndexPage(program_->Request("POST", "/anything", "{}"));
  ExpectIndexPage(Get("/customers/42"));
  ExpectIndexPage(program_->Request("DELETE", "/api"));
}

TEST_P(FrontendFilesTest, KeepsRequestsInsideTheFrontendFolder) {
  const std::string secret = "do not serve\n";
  std::ofstream(program_->workdir() + "/secret.txt") << secret;
  Write("index.html", kIndex);
  // The link target is resolved from the link's own folder, so it points at the secret in the
  // working folder, one level above ./frontend.
  std::filesystem::create_symlink("../secret.txt", frontend_ + "/leak.txt");
  ExpectNotFound(Get("/static/leak.txt"));
  // An escaped prefix is not the prefix.
  Write("app.js", kApp);
  // index.html exists by now, so a 404 here means the path gets neither the file nor the fallback
  // page.
  ExpectNotFound(Get("/st%61tic/app.js"));
  // %2f is an escaped slash and %2e an escaped dot. The last target climbs two levels because it
  // starts one folder deeper. Any refusal will do, as long as it is not a 200 and not the secret.
  for (const char* target : {"/static/..%2fsecret.txt", "/static/%2e%2e/secret.txt",
                             "/static/css/..%2f..%2fsecret.txt"}) {
    HttpResponse r = Get(target);
    EXPECT_NE(r.body, secret) << target;
    EXPECT_NE(r.status, 200) << target;
  }
}

TEST_P(FrontendFilesTest, AnswersPreflightWithoutToken) {
  // A collection, a record that does not exist and an unknown route get the same empty reply, so
  // preflight is answered before routing.
  for (const char* target : {"/api/customers", "/api/customers/abc", "/no/such/route"}) {
    HttpResponse r = program_->Request("OPTIONS", target);
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.body, "") << target;
    EXPECT_FALSE(r.HasHeader("Content-Type")) << target;
    ExpectCrossOriginHeaders(r);
  }
  // Only the upper-case method is a preflight; this one meets the token check.
  HttpResponse lower = program_->Request("options", "/api/customers");
  EXPECT_EQ(lower.status, 401);
  ExpectCrossOriginHeaders(lower);
}

// Each test runs once per program name, which SetUp hands to Program::Start.
INSTANTIATE_TEST_SUITE_P(Programs, FrontendFilesTest, testing::Values("server", "server-login"),
                         testing_support::ProgramTestName());

}  // namespace
