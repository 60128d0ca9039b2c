/*
 * Sends requests built in memory through the check and sees whether each one reached a recording
 * next handler or was answered 401. The fixture holds a settable clock, a team and the check
 * itself; Send returns nothing for a request that passed and the reply for one that was refused,
 * which ExpectRefused then examines. Tokens are mostly signed on the spot with the key SetUp
 * installs, so that a test can vary one claim, key or header form at a time.
 */
#include "internal/middleware/auth_middleware.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/accounts/caller.h"
#include "internal/handlers/auth_handler.h"
#include "internal/jwt/jwt.h"
#include "internal/web/server.h"

namespace middleware {
namespace {

// The present moment for every test that does not move the clock; the expiry 1700003600 used below
// is one hour later.
constexpr std::int64_t kNow = 1700000000;
constexpr const char* kKey = "test-secret";

// The key can be replaced so that a test can sign with one the check does not hold.
std::string Token(const std::string& claims, const char* key = kKey) {
  std::string token;
  EXPECT_TRUE(jwt::SignHS256(claims, key, &token).ok());
  return token;
}

std::string BodyOf(const web::ResponseWriter& w) {
  std::string body;
  // Gathers only the pieces held in memory; the callback for file pieces does nothing.
  w.ForEachBodyPiece([&](std::string_view bytes) { body += bytes; },
                     [](const web::OpenFile&, std::uint64_t, std::uint64_t) {});
  return body;
}

// The check in front of a next handler that records what reached it.
class AuthMiddlewareTest : public testing::Test {
 protected:
  // The check asks for the secret at each request, so installing it here, after the members are
  // built, is early enough. good_ is signed with kKey directly and does not depend on this.
  void SetUp() override { handlers::InstallAuthSettings({"admin", "s3cret", kKey}); }

  // Runs a GET of path with the given Authorization values; nullopt when the request reached
  // next, else the reply.
  std::optional<web::ResponseWriter> Send(std::string path,
                                          const std::vector<std::string>& authorization = {}) {
    web::Request r;
    r.method = "GET";
    r.target = r.path = std::move(path);
    r.body = web::MemoryBody("");
    // Each value is added as a header of its own, so a request can carry several.
    for (const std::string& value : authorization) r.header.Add("Authorization", value);
    web::ResponseWriter w;
    // Cleared before each run, so that an earlier request's pass is not taken for this one's.
    reached_ = nullptr;
    check_(w, r);
    if (reached_ == nullptr) return w;
    // next must get the same request object and not a copy, since the caller is bound to that
    // object. The reply must also be untouched at this point.
    EXPECT_EQ(reached_, &r);
    EXPECT_FALSE(w.status_written());
    return std::nullopt;
  }

  void ExpectRefused(const std::optional<web::ResponseWriter>& reply, const std::string& message) {
    // ASSERT leaves this helper at once on failure, so an empty reply is never dereferenced below.
    ASSERT_TRUE(reply.has_value()) << "the request reached the next handler";
    EXPECT_EQ(reply->status(), 401);
    EXPECT_EQ(reply->sent_header().Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(reply->sent_header().Get("X-Content-Type-Options"), "nosniff");
    EXPECT_FALSE(reply->sent_header().Has("WWW-Authenticate"));
    EXPECT_EQ(BodyOf(*reply), message + "\n");
  }

  // The clocks given to team_ and check_ read this member at each call, so setting it moves the
  // time for both.
  clock_time::Time now_ = clock_time::Time::FromUnix(kNow, 0, 0);
  const web::Request* reached_ = nullptr;
  std::string caller_seen_;
  // No file is read: the team is the settings account alone.
  accounts::Team team_{"./no-such-folder/accounts.json", "admin", [this] { return now_; }};
  // Keeps a reference to team_, which is declared earlier and so is destroyed later.
  web::Handler check_ = AuthMiddleware(
      [this](web::ResponseWriter&, const web::Request& r) {
        reached_ = &r;
        caller_seen_ = accounts::ActingUser(r);
      },
      team_, [this] { return now_; });
  const std::string good_ = "Bearer " + Token(R"({"exp":1700003600,"username":"admin"})");
};

TEST_F(AuthMiddlewareTest, PathsOutsideTheApiAndTheLoginPassWithoutAToken) {
  // The prefix is compared byte for byte, with no folding of case and no resolving of "..", so
  // none of these except the login path begins with "/api/".
  for (const char* path :
       {"/api/login", "/api", "/API/customers", "/Api/customers", "/static/../api/customers", "/",
        "/static/app.js", "//api/customers", ""}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(Send(path).has_value());
    // A header of the wrong form makes no difference, because it is not read for these paths.
    EXPECT_FALSE(Send(path, {"Basic abc"}).has_value());
  }
}

TEST_F(AuthMiddlewareTest, OtherApiPathsNeedAToken) {
  // Near misses of the login path: each begins with "/api/" but is not exactly "/api/login".
  for (const char* path : {"/api/", "/api/customers", "/api/login/", "/api/login/x", "/api/loginx",
                           "/api/followups/abc", "/api//login"}) {
    SCOPED_TRACE(path);
    ExpectRefused(Send(path), "未授权访问");
    EXPECT_FALSE(Send(path, {good_}).has_value());
  }
}

TEST_F(AuthMiddlewareTest, HeaderForms) {
  const std::string token = Token(R"({"exp":1700003600})");
  struct Case {
    std::string authorization;
    const char* refusal;
  };
  // The refusals follow the order of the checks: an empty value counts as missing, a wrong shape
  // comes next, and only a value of the right shape gets as far as verification. With two blanks
  // after "Bearer", the token piece itself starts with a blank and is refused for its shape.
  // "Bearer " has the right shape with an empty token, so it fails at verification instead.
  const Case cases[] = {
      {"", "未授权访问"},
      {"Basic " + token, "无效的校验格式"},
      {"Bearer  " + token, "无效的校验格式"},
      {"Bearer\t" + token, "无效的校验格式"},
      {"Bearer", "无效的校验格式"},
      {"bearer " + token, "无效的校验格式"},
      {"BEARER " + token, "无效的校验格式"},
      {"Bearer " + token + " extra", "无效的校验格式"},
      {"Bearer " + token + " ", "无效的校验格式"},
      {" Bearer " + token, "无效的校验格式"},
      {"Token " + token, "无效的校验格式"},
      {token, "无效的校验格式"},
      {"Bearer ", "无效或过期的Token"},
      {"Bearer x", "无效或过期的Token"},
      {"Bearer " + token + "x", "无效或过期的Token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.authorization);
    ExpectRefused(Send("/api/customers", {c.authorization}), c.refusal);
  }
}

TEST_F(AuthMiddlewareTest, OnlyTheFirstAuthorizationValueCounts) {
  EXPECT_FALSE(Send("/api/customers", {good_, "Basic abc"}).has_value());
  ExpectRefused(Send("/api/customers", {"Basic abc", good_}), "无效的校验格式");
  // An empty first value hides the good one behind it and reads as a missing header.
  ExpectRefused(Send("/api/customers", {"", good_}), "未授权访问");
}

TEST_F(AuthMiddlewareTest, TokenVerification) {
  struct Case {
    const char* name;
    std::string token;
    bool accepted;
  };
  // The time claims sit one second to either side of kNow: exp 1699999999 has passed and nbf
  // 1700000001 has not come. The HS512 token shows that the check takes more than the HS256 that
  // Token signs with, while an unsigned token is refused.
  const Case cases[] = {
      {"login's token", Token(R"({"exp":1700003600,"username":"admin"})"), true},
      {"no exp at all", Token(R"({"username":"admin"})"), true},
      {"other key", Token(R"({"exp":1700003600})", "other-secret"), false},
      {"expired", Token(R"({"exp":1699999999})"), false},
      {"not yet valid", Token(R"({"nbf":1700000001})"), false},
      {"exp as text", Token(R"({"exp":"1700003600"})"), false},
      // python3-jwt: jwt.encode({'exp': NOW + 3600}, K, algorithm='HS512')
      {"HS512",
       "eyJhbGciOiJIUzUxMiIsInR5cCI6IkpXVCJ9.eyJleHAiOjE3MDAwMDM2MDB9."
       "EvcFLYgDu0gFkBUb5kdw7SkNUvxpPO218juh-iujuOrqImTrjzfipyCLwaxTdfVwWgasCpVV-cYJVKnzLrG3rg",
       true},
      // python3-jwt: jwt.encode({'exp': NOW + 3600}, None, algorithm=None)
      {"alg none", "eyJhbGciOiJub25lIiwidHlwIjoiSldUIn0.eyJleHAiOjE3MDAwMDM2MDB9.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<web::ResponseWriter> reply = Send("/api/customers", {"Bearer " + c.token});
    if (c.accepted) {
      EXPECT_FALSE(reply.has_value());
    } else {
      ExpectRefused(reply, "无效或过期的Token");
    }
  }
}

TEST_F(AuthMiddlewareTest, TokenIsRefusedFromTheInstantItsExpiryIsReached) {
  const std::string authorization = "Bearer " + Token(R"({"exp":1700000100})");
  // The last nanosecond before expiry. The check passes on whole seconds only, so this counts as
  // 1700000099, still below exp.
  now_ = clock_time::Time::FromUnix(1700000099, 999999999, 0);
  EXPECT_FALSE(Send("/api/customers", {authorization}).has_value());
  // Equality already counts as expired.
  now_ = clock_time::Time::FromUnix(1700000100, 0, 0);
  ExpectRefused(Send("/api/customers", {authorization}), "无效或过期的Token");
}

}  // namespace
}  // namespace middleware

namespace middleware {
namespace {

TEST_F(AuthMiddlewareTest, TheCallerIsBoundForTheNextHandlerAndAGoneTeamAccountIsRefused) {
  EXPECT_FALSE(Send("/api/customers", {good_}).has_value());
  EXPECT_EQ(caller_seen_, "admin");
  // The signing key's holder may name anyone; an issue time marks a team account's token, and
  // this team has no such account (any more).
  const std::string anyone = Token(R"({"exp":1700003600,"username":"ann"})");
  // Without an issue time the name passes even though the team has no such account.
  EXPECT_FALSE(Send("/api/customers", {"Bearer " + anyone}).has_value());
  EXPECT_EQ(caller_seen_, "ann");
  const std::string gone = Token(R"({"exp":1700003600,"iat":1700000000,"username":"ann"})");
  ExpectRefused(Send("/api/customers", {"Bearer " + gone}), "无效或过期的Token");
  // "admin" is the settings account named when team_ was built, so the issue time that got "ann"
  // refused does no harm here.
  const std::string settings = Token(R"({"exp":1700003600,"iat":1700000000,"username":"admin"})");
  EXPECT_FALSE(Send("/api/customers", {"Bearer " + settings}).has_value());
}

}  // namespace
}  // namespace middleware
