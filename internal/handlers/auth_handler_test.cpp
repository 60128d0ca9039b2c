/*
 * Drives the login with requests built in memory and compares status, headers and body, then tests
 * the reading of the settings through real environment variables. The wall clock is fixed, so a
 * token can be compared byte for byte with one made elsewhere. The installed account and the
 * environment belong to the whole process, so each fixture sets up its own before every test and a
 * test may change them freely. The brake tests add a second handler whose steady clock moves only
 * when the test moves it.
 */
#include "internal/handlers/auth_handler.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "internal/jwt/jwt.h"
#include "internal/web/server.h"

namespace handlers {
namespace {

// A body whose every read fails, as a broken upload's would.
class UnreadableBody : public web::RequestBody {
 public:
  std::optional<std::size_t> Read(char*, std::size_t) override { return std::nullopt; }
};

// Joins the in-memory pieces of the body in order. Pieces served from an open file are passed
// over, so this suits replies written as text.
std::string BodyOf(const web::ResponseWriter& w) {
  std::string body;
  w.ForEachBodyPiece([&](std::string_view bytes) { body += bytes; },
                     [](const web::OpenFile&, std::uint64_t, std::uint64_t) {});
  return body;
}

// The expected body has a line break after the message, so callers pass the message alone.
void ExpectErrorReply(const web::ResponseWriter& w, int status, const std::string& message) {
  EXPECT_EQ(w.status(), status);
  EXPECT_EQ(w.sent_header().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.sent_header().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(BodyOf(w), message + "\n");
}

// A login at this second expires at 1700000000 + 86400 = 1700086400, the "exp" in the expected
// tokens below.
constexpr std::int64_t kNow = 1700000000;

class LoginTest : public testing::Test {
 protected:
  // Runs before each test and replaces the whole account, so one installed by an earlier test does
  // not carry over.
  void SetUp() override { InstallAuthSettings({"admin", "s3cret", "test-secret"}); }

  web::ResponseWriter Login(std::string method, std::string body) {
    web::Request r;
    r.method = std::move(method);
    r.target = r.path = "/api/login";
    r.body = web::MemoryBody(std::move(body));
    return Login(r);
  }
  web::ResponseWriter Login(const web::Request& r) {
    web::ResponseWriter w;
    handler_.Login(w, r);
    return w;
  }

  // 12:00:00.9 or thereabouts: the fraction of the second must not reach the expiry.
  // The settings account alone: no file is read.
  accounts::Team team_{"./no-such-folder/accounts.json", "admin"};
  // Declared after team_ because it keeps a reference to it: members are destroyed in reverse
  // order, so the handler goes first.
  AuthHandler handler_{team_, [] { return clock_time::Time::FromUnix(kNow, 900000000, 28800); }};
};

// One expected token serves every body, since its claims hold only the fixed expiry and the
// account's name, not how the body spelled its keys.
TEST_F(LoginTest, RightAccountGetsTokenValidForADay) {
  // Made with python3-jwt: jwt.encode({'exp': 1700086400, 'username': 'admin'}, 'test-secret')
  const std::string expected =
      "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJleHAiOjE3MDAwODY0MDAsInVzZXJuYW1lIjoiYWRtaW4ifQ."
      "jQ8cOttG3Ft8WR0TVvvsxdX0v60-BU2UmKK-isksdhw";
  const char* bodies[] = {
      R"({"username":"admin","password":"s3cret"})",
      // Keys match without regard to case, unknown keys are ignored, and so is what follows the
      // first value.
      R"({"USERNAME":"admin","Password":"s3cret","remember":true} trailing {)",
      // A later duplicate wins.
      R"({"username":"nobody","password":"s3cret","username":"admin"})",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    web::ResponseWriter w = Login("POST", body);
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.sent_header().Get("Content-Type"), "application/json");
    EXPECT_EQ(BodyOf(w), R"({"token":")" + expected + "\"}\n");
  }
  // The expiry second itself is already too late: 1700086399 passes and 1700086400 does not.
  EXPECT_TRUE(jwt::Verify(expected, JWTSecret(), kNow + 86399).ok());
  EXPECT_FALSE(jwt::Verify(expected, JWTSecret(), kNow + 86400).ok());
}

TEST_F(LoginTest, UserNameIsWrittenHtmlSafeIntoTheToken) {
  InstallAuthSettings({"管理员<&>", "密码", "test-secret"});
  web::ResponseWriter w = Login("POST", R"({"username":"管理员<&>","password":"密码"})");
  // Made with python3-jwt's helpers (see jwt_test.cpp):
  // raw('{"alg":"HS256","typ":"JWT"}',
  //     '{"exp":1700086400,"username":"管理员\\u003c\\u0026\\u003e"}')
  EXPECT_EQ(BodyOf(w),
            "{\"token\":\"eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."
            "eyJleHAiOjE3MDAwODY0MDAsInVzZXJuYW1lIjoi566h55CG5ZGYXHUwMDNjXHUwMDI2XHUwMDNlIn0."
            "YFH6pqgSnEq1NFLWALlVToXkEUxMClW6eHeS0ktXYZc\"}\n");
}

// All cases share one handler and so one brake. The name admin fails four times, within its five
// free failures, and the ten 401 cases stay within the twenty an address has free. Keep it so when
// adding cases: a login held back gets the same 401 and message, and the case would pass without
// its password being compared.
TEST_F(LoginTest, Refusals) {
  struct Case {
    const char* method;
    const char* body;
    int status;
    const char* message;
  };
  // The 405 rows show that the method is tested before the body, even with the right account in
  // it. null and {} decode to an empty name and password, hence 401, while a value of the wrong
  // kind gives 400. The later 401 rows are near misses in case, a trailing space, length and a
  // trailing NUL.
  const Case cases[] = {
      {"GET", R"({"username":"admin","password":"s3cret"})", 405, "方法不允许"},
      {"post", R"({"username":"admin","password":"s3cret"})", 405, "方法不允许"},
      {"HEAD", "", 405, "方法不允许"},
      {"PUT", "", 405, "方法不允许"},
      {"POST", "", 400, "请求参数错误"},
      {"POST", "  ", 400, "请求参数错误"},
      {"POST", "username=admin&password=s3cret", 400, "请求参数错误"},
      {"POST", R"({"username":"admin","password":"s3cret")", 400, "请求参数错误"},
      {"POST", R"({"username":5,"password":"s3cret"})", 400, "请求参数错误"},
      {"POST", R"({"username":"admin","password":["s3cret"]})", 400, "请求参数错误"},
      {"POST", R"(["admin","s3cret"])", 400, "请求参数错误"},
      {"POST", R"("admin")", 400, "请求参数错误"},
      {"POST", "null", 401, "用户名或密码错误"},
      {"POST", "{}", 401, "用户名或密码错误"},
      {"POST", R"({"username":"admin"})", 401, "用户名或密码错误"},
      {"POST", R"({"password":"s3cret"})", 401, "用户名或密码错误"},
      {"POST", R"({"username":"admin","password":null})", 401, "用户名或密码错误"},
      {"POST", R"({"username":"Admin","password":"s3cret"})", 401, "用户名或密码错误"},
      {"POST", R"({"username":"admin ","password":"s3cret"})", 401, "用户名或密码错误"},
      {"POST", R"({"username":"admin","password":"s3cre"})", 401, "用户名或密码错误"},
      {"POST", R"({"username":"admin","password":"s3cret\u0000"})", 401, "用户名或密码错误"},
      {"POST", R"({"username":"s3cret","password":"admin"})", 401, "用户名或密码错误"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.body);
    ExpectErrorReply(Login(c.method, c.body), c.status, c.message);
  }
}

// The brake through the login itself: a steady clock of the test's own, one client address.
class LoginBrakeTest : public LoginTest {
 protected:
  // The password goes into the JSON as it stands, so it must hold no quote or backslash.
  web::ResponseWriter LoginFrom(const std::string& address, const std::string& password) {
    web::Request r;
    r.method = "POST";
    r.target = r.path = "/api/login";
    r.remote_address = address;
    r.body = web::MemoryBody(R"({"username":"admin","password":")" + password + R"("})");
    web::ResponseWriter w;
    braked_handler_.Login(w, r);
    return w;
  }

  throttle::Instant steady_now_ = throttle::Instant() + std::chrono::hours(1);
  // Reads steady_now_ anew at each call through this, so adding to that member moves the brake's
  // time without any sleeping.
  AuthHandler braked_handler_{team_, [] { return clock_time::Time::FromUnix(kNow, 0, 0); },
                              [this] { return steady_now_; }};
};

// Five failures are free and the sixth starts a wait of one second, so the six logins in this loop
// are answered without Retry-After and the next one is held back.
TEST_F(LoginBrakeTest, RepeatedFailuresAreRefusedEarlyUntilTheWaitEnds) {
  for (int i = 0; i < kLoginNameBrake.free_failures + 1; ++i) {
    const web::ResponseWriter w = LoginFrom("10.0.0.1:4000", "wrong");
    ExpectErrorReply(w, 401, "用户名或密码错误");
    EXPECT_FALSE(w.sent_header().Has("Retry-After"));
  }
  // Held back now, the right password included, from any port and any other address.
  for (const char* address : {"10.0.0.1:4001", "[::1]:4000"}) {
    SCOPED_TRACE(address);
    // The second address has no failures of its own, so it is the name that is held back. Both
    // tries get "1": a refused try does not lengthen the wait.
    const web::ResponseWriter w = LoginFrom(address, "s3cret");
    ExpectErrorReply(w, 401, "用户名或密码错误");
    EXPECT_EQ(w.sent_header().Get("Retry-After"), "1");
  }
  // Exactly the wait and no more, which checks that the login is let through at the moment the
  // wait ends.
  steady_now_ += std::chrono::seconds(1);
  EXPECT_EQ(LoginFrom("10.0.0.1:4000", "s3cret").status(), 200);
  // The success forgot the failures: five are free again.
  for (int i = 0; i < kLoginNameBrake.free_failures; ++i) LoginFrom("10.0.0.1:4000", "wrong");
  // Had the earlier six failures still counted, these five more would have held this login back.
  EXPECT_EQ(LoginFrom("10.0.0.1:4000", "s3cret").status(), 200);
}

// A failed read has to end as an undecodable body does, with 400, and not as an empty name and
// password with 401.
TEST_F(LoginTest, UnreadableBodyIsABadRequest) {
  web::Request r;
  r.method = "POST";
  r.path = "/api/login";
  r.body = std::make_shared<UnreadableBody>();
  ExpectErrorReply(Login(r), 400, "请求参数错误");
}

// Sets the three variables for one test and removes them afterwards.
class LoadAuthSettingsTest : public testing::Test {
 protected:
  // The final 1 makes setenv replace a value already there, so variables set outside the test do
  // not matter and SetUp can be called again to restore all three.
  void SetUp() override {
    setenv("AUTH_USERNAME", "admin", 1);
    setenv("AUTH_PASSWORD", "pass word", 1);
    setenv("JWT_SECRET", "key", 1);
  }
  // The environment outlives the test, so the variables would otherwise still be set for whatever
  // runs next in this process.
  void TearDown() override {
    for (const char* name : kNames) unsetenv(name);
  }
  static constexpr const char* kNames[] = {"AUTH_USERNAME", "AUTH_PASSWORD", "JWT_SECRET"};
};

TEST_F(LoadAuthSettingsTest, ReadsAllThree) {
  AuthSettings settings;
  ASSERT_TRUE(LoadAuthSettings(&settings).ok());
  EXPECT_EQ(settings.username, "admin");
  EXPECT_EQ(settings.password, "pass word");
  EXPECT_EQ(settings.jwt_secret, "key");
}

// Tries each of the three variables with each of the four bad values, twelve combinations in all.
TEST_F(LoadAuthSettingsTest, UnsetEmptyOrPlaceholderSettingIsNamedWithoutAnyValue) {
  const std::string placeholder =
      " still holds a placeholder: choose a value that does not start with CHANGE-ME";
  const struct {
    const char* value;  // nullptr: unset
    std::string message_after_name;
  } kCases[] = {
      {nullptr, " is not set"},
      {"", " is not set"},
      {"CHANGE-ME", placeholder},
      {"CHANGE-ME-to-32-random-bytes", placeholder},
  };
  for (const char* missing : kNames) {
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(missing) + "=" + (c.value ? c.value : "(unset)"));
      // Restores the variables spoiled by earlier rounds. Without it AUTH_USERNAME would still be
      // bad when AUTH_PASSWORD's turn came, and would be the one named.
      SetUp();
      if (c.value) {
        setenv(missing, c.value, 1);
      } else {
        unsetenv(missing);
      }
      // Filled beforehand so that a partial write shows: when JWT_SECRET is the bad one, the name
      // and password have already been read successfully.
      AuthSettings settings{"before", "before", "before"};
      Status status = LoadAuthSettings(&settings);
      EXPECT_EQ(status.message(), missing + c.message_after_name);
      EXPECT_EQ(settings.username, "before");
      EXPECT_EQ(settings.password, "before");
      EXPECT_EQ(settings.jwt_secret, "before");
    }
  }
}

// The placeholder test looks at the start only and minds letter case, so both values here are
// accepted as real ones.
TEST_F(LoadAuthSettingsTest, APlaceholderOnlyCountsAtTheStart) {
  setenv("AUTH_PASSWORD", "my-CHANGE-ME", 1);
  setenv("JWT_SECRET", "change-me", 1);
  AuthSettings settings;
  ASSERT_TRUE(LoadAuthSettings(&settings).ok());
  EXPECT_EQ(settings.password, "my-CHANGE-ME");
  EXPECT_EQ(settings.jwt_secret, "change-me");
}

// Two are missing, and the one named is the first in the order name, password, secret.
TEST_F(LoadAuthSettingsTest, FirstMissingOneIsNamed) {
  unsetenv("AUTH_PASSWORD");
  unsetenv("JWT_SECRET");
  AuthSettings settings;
  EXPECT_EQ(LoadAuthSettings(&settings).message(), "AUTH_PASSWORD is not set");
}

}  // namespace
}  // namespace handlers
