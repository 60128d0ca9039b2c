/*
 * Checks routing without a network: each test builds a Request, runs it through a PathRouter and
 * reads the status, Location and body from the ResponseWriter. The registered handlers write their
 * own label as the body, so the body tells which pattern won. The fixture's table includes "/",
 * which catches whatever nothing else matches; tests that need a 404 build a router without it.
 */
#include "internal/web/router.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/web/server.h"

namespace web {
namespace {

struct Served {
  int status;
  std::string location;
  std::string body;
};

// Sets the path as given, with no parsing or decoding, so a case can hold an empty path or one
// without a leading "/".
Served Serve(const PathRouter& mux, std::string method, std::string path, std::string query = "") {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.raw_query = std::move(query);
  r.body = MemoryBody("");
  ResponseWriter w;
  mux.Route(w, r);
  std::string body;
  // File pieces are dropped here, so body holds only what handlers wrote as bytes.
  w.ForEachBodyPiece([&](std::string_view bytes) { body += bytes; },
                     [](const OpenFile&, std::uint64_t, std::uint64_t) {});
  return {w.status(), w.sent_header().Get("Location"), body};
}

// The name is captured by value because the handler outlives the call that made it.
Handler Names(const std::string& name) {
  return [name](ResponseWriter& w, const Request&) { w.Write(name); };
}

// The route table of the full program.
class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    // The order is deliberately not by length: "/static/" is registered after the longer
    // "/api/customers/", and the exact "/api/customers/list" after the subtree that also covers
    // it.
    for (const char* pattern : {"/api/login", "/api/customers", "/api/customers/", "/api/followups",
                                "/api/followups/", "/api/customers/list", "/static/", "/"}) {
      mux_.Handle(pattern, Names(pattern));
    }
  }
  PathRouter mux_;
};

struct MatchCase {
  std::string path;
  std::string pattern;
};

TEST_F(RouterTest, PicksExactPatternOrLongestSubtree) {
  // An exact pattern does not cover its own path with a "/" added, so "/api/login/" falls to "/"
  // and "/api/customers/list/" to "/api/customers/". The "?" in the last case is part of the
  // decoded path, not the start of a query.
  const MatchCase cases[] = {
      {"/api/customers", "/api/customers"},
      {"/api/customers/", "/api/customers/"},
      {"/api/customers/abc", "/api/customers/"},
      {"/api/customers/list", "/api/customers/list"},
      {"/api/customers/list/", "/api/customers/"},
      {"/api/customers/import", "/api/customers/"},
      {"/api/followups/abc/def", "/api/followups/"},
      {"/api/login", "/api/login"},
      {"/api/login/", "/"},
      {"/api/report", "/"},
      {"/api", "/"},
      {"/", "/"},
      {"/static/", "/static/"},
      {"/static/css/app.css", "/static/"},
      {"/staticfile", "/"},
      {"/a/b/", "/"},
      {"/api/customers/a?b", "/api/customers/"},
  };
  for (const MatchCase& c : cases) {
    Served served = Serve(mux_, "GET", c.path);
    EXPECT_EQ(served.status, 200) << c.path;
    EXPECT_EQ(served.body, c.pattern) << c.path;
  }
}

TEST_F(RouterTest, MethodPlaysNoPart) {
  // The redirect is checked too, because it is decided before a handler is looked up.
  for (const char* method : {"GET", "POST", "DELETE", "get", "BREW"}) {
    EXPECT_EQ(Serve(mux_, method, "/api/customers").body, "/api/customers") << method;
    EXPECT_EQ(Serve(mux_, method, "/static").status, 301) << method;
  }
}

struct RedirectCase {
  std::string path;
  std::string query;
  std::string location;
};

TEST_F(RouterTest, RedirectsUncleanPathsAndBareSubtrees) {
  // "//static" and "/x/../static" need both cleaning and a final "/", and must get there in one
  // redirect. "/a b//c" shows that Location is escaped again from the decoded path while the query
  // is appended unchanged.
  const RedirectCase cases[] = {
      {"//", "", "/"},
      {"", "", "/"},
      {"/api//customers", "", "/api/customers"},
      {"/api/customers//abc", "", "/api/customers/abc"},
      {"/./api/customers", "", "/api/customers"},
      {"/a/./b", "", "/a/b"},
      {"/a/../b", "", "/b"},
      {"/..", "", "/"},
      {"/a/b/..", "", "/a"},
      {"/a//b/", "", "/a/b/"},
      {"/a/./", "", "/a/"},
      {"/api//customers", "page=2&pageSize=5", "/api/customers?page=2&pageSize=5"},
      {"/static", "", "/static/"},
      {"/static", "v=1", "/static/?v=1"},
      {"//static", "", "/static/"},
      {"/x/../static", "", "/static/"},
      {"/api/customers/../followups", "", "/api/followups"},
      {"/a b//c", "q=1", "/a%20b/c?q=1"},
      {"noroot", "", "/noroot"},
  };
  for (const RedirectCase& c : cases) {
    Served served = Serve(mux_, "GET", c.path, c.query);
    EXPECT_EQ(served.status, 301) << c.path;
    EXPECT_EQ(served.location, c.location) << c.path;
  }
}

TEST(RouterNoRootTest, UnmatchedPathIsNotFound) {
  PathRouter mux;
  mux.Handle("/api/", Names("/api/"));
  mux.Handle("/exact", Names("/exact"));
  // "/exact/" is no match for "/exact", and "/apix" lacks the "/" that "/api/" demands.
  for (const char* path : {"/", "/exact/", "/other", "/apix"}) {
    Served served = Serve(mux, "GET", path);
    EXPECT_EQ(served.status, 404) << path;
    EXPECT_EQ(served.body, "404 page not found\n") << path;
  }
  EXPECT_EQ(Serve(mux, "GET", "/api").location, "/api/");
  EXPECT_EQ(Serve(mux, "GET", "/api/x").body, "/api/");
}

TEST(RouterRegistrationTest, RefusesBadAndRepeatedPatterns) {
  PathRouter mux;
  mux.Handle("/x", Names("first"));
  mux.Handle("/x", Names("second"));
  mux.Handle("", Names("empty"));
  mux.Handle("host/", Names("host"));
  mux.Handle("/y", Handler());
  // A repeated pattern must keep its first handler, not replace it.
  EXPECT_EQ(Serve(mux, "GET", "/x").body, "first");
  EXPECT_EQ(Serve(mux, "GET", "/y").status, 404);
  EXPECT_EQ(Serve(mux, "GET", "/host/").status, 404);
}

TEST(RouterHandlerTest, AsHandlerServesThroughTheRouter) {
  PathRouter mux;
  mux.Handle("/", Names("root"));
  Handler handler = mux.AsHandler();
  Request r;
  r.method = "GET";
  r.path = "/anything";
  r.body = MemoryBody("");
  ResponseWriter w;
  handler(w, r);
  std::vector<std::string> pieces;
  w.ForEachBodyPiece([&](std::string_view bytes) { pieces.emplace_back(bytes); },
                     [&](const OpenFile&, std::uint64_t, std::uint64_t) { pieces.emplace_back(); });
  // The file callback adds an empty piece, so a body sent as a file would show up here too.
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0], "root");
}

}  // namespace
}  // namespace web
