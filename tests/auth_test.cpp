// The login and the token check through server and server-login, and their refusal to start
// without the account settings.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/program.h"

namespace {

using testing_support::HttpResponse;
using testing_support::Program;

// The start-up test searches the program's output for each of these values, so none may be a text
// that its ordinary messages contain.
const std::map<std::string, std::string> kAccount = {
    {"AUTH_USERNAME", "admin"}, {"AUTH_PASSWORD", "secret pass"}, {"JWT_SECRET", "k3y"}};
// Has to agree with the name and password in kAccount, since LogIn sends it by default.
const std::string kLoginBody = R"({"username":"admin","password":"secret pass"})";

// Unpadded base64url; nullopt on any other character.
std::optional<std::string> DecodeBase64URL(const std::string& text) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned bits = 0;
  int pending = 0;
  for (char c : text) {
    std::size_t value = alphabet.find(c);
    if (value == std::string::npos) return std::nullopt;
    // Each character adds six bits, and a byte is taken from the top once eight are pending. For
    // "TQ", 19 and 16 give 1232 with 12 bits pending; 1232 >> 4 is 77, the letter M, and 4 bits
    // remain. Older bits need no clearing, as the mask drops them.
    bits = (bits << 6) | static_cast<unsigned>(value);
    pending += 6;
    if (pending >= 8) {
      pending -= 8;
      out.push_back(static_cast<char>((bits >> pending) & 0xFF));
    }
  }
  // Leftover bits are ignored: 43 characters carry 258 bits, which make 32 bytes with 2 bits over.
  return out;
}

std::vector<std::string> SplitAtDots(const std::string& token) {
  // Starting with one part means that a text without dots gives one part, and that neighbouring or
  // trailing dots give empty parts instead of vanishing from the count.
  std::vector<std::string> parts(1);
  for (char c : token) {
    if (c == '.') {
      parts.emplace_back();
    } else {
      parts.back().push_back(c);
    }
  }
  return parts;
}

// Wanted on refusals as well as successes, because without them a browser keeps the reply, status
// included, from a page of another origin.
void ExpectCrossOriginHeaders(const HttpResponse& r) {
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(r.Header("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
  EXPECT_EQ(r.Header("Access-Control-Allow-Headers"), "Content-Type, Authorization");
}

void ExpectRefusal(const HttpResponse& r, int status, const std::string& message) {
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.body, message + "\n");
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
  // This header can make a browser open its own login prompt in place of the page's.
  EXPECT_FALSE(r.HasHeader("WWW-Authenticate"));
  ExpectCrossOriginHeaders(r);
}

// Logs in and gives the token, checking the reply on the way.
std::string LogIn(const Program& program, const std::string& body = kLoginBody) {
  HttpResponse r = program.Request("POST", "/api/login", body);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  std::smatch match;
  static const std::regex reply(R"re(\{"token":"([A-Za-z0-9_.-]+)"\}\n)re");
  // The whole body has to match, final newline included, so an additional member in the reply
  // fails too.
  if (!std::regex_match(r.body, match, reply)) {
    ADD_FAILURE() << "login reply: " << r.body;
    // The failure is already recorded; the empty token lets the caller run on to its own checks.
    return "";
  }
  return match[1];
}

class AuthTest : public testing::TestWithParam<const char*> {
 protected:
  // googletest makes a new fixture for each test, so every test talks to a program of its own and
  // the failed logins of one do not count against another.
  std::unique_ptr<Program> program_ = Program::Start(GetParam(), kAccount);
};

INSTANTIATE_TEST_SUITE_P(Programs, AuthTest, testing::Values("server", "server-login"),
                         testing_support::ProgramTestName());

TEST_P(AuthTest, LoginGivesAnHS256TokenForADay) {
  // The precise clock, as the server reads it: time() follows a coarser one that may still
  // show the last second when the server already sees the next.
  auto now = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // The two readings bracket the moment of issue, so the expiry needs no tolerance: with 100
  // before and 101 after, only 86500 and 86501 pass.
  const long long before = now();
  const std::string token = LogIn(*program_);
  const long long after = now();

  std::vector<std::string> parts = SplitAtDots(token);
  ASSERT_EQ(parts.size(), 3u) << token;
  EXPECT_EQ(DecodeBase64URL(parts[0]), R"({"alg":"HS256","typ":"JWT"})");
  std::optional<std::string> claims = DecodeBase64URL(parts[1]);
  ASSERT_TRUE(claims.has_value()) << parts[1];
  std::smatch match;
  ASSERT_TRUE(std::regex_match(*claims, match, std::regex(R"(\{"exp":(\d+),"username":"admin"\})")))
      << *claims;
  const long long expires = std::stoll(match[1]);
  EXPECT_GE(expires, before + 86400);
  EXPECT_LE(expires, after + 86400);
  // An HMAC-SHA256 value has 32 bytes. Only the length is checked here, with undecodable text
  // counting as 0; the request below shows that the program accepts the token.
  EXPECT_EQ(DecodeBase64URL(parts[2]).value_or("").size(), 32u);

  HttpResponse r =
      program_->Request("GET", "/api/customers", "", {{"Authorization", "Bearer " + token}});
  EXPECT_EQ(r.status, 200) << r.body;
  ExpectCrossOriginHeaders(r);
}

TEST_P(AuthTest, LoginRefusals) {
  ExpectRefusal(program_->Request("GET", "/api/login"), 405, "方法不允许");
  // Method names are case-sensitive, so "post" is refused as another method even with the right
  // body.
  ExpectRefusal(program_->Request("post", "/api/login", kLoginBody), 405, "方法不允许");
  ExpectRefusal(program_->Request("POST", "/api/login", ""), 400, "请求参数错误");
  ExpectRefusal(program_->Request("POST", "/api/login", R"({"username":1})"), 400, "请求参数错误");
  // null is valid JSON, so it is refused as a wrong login, not as a malformed body.
  ExpectRefusal(program_->Request("POST", "/api/login", "null"), 401, "用户名或密码错误");
  // A wrong name, here only by its capital letter, and a wrong password get the same reply, so the
  // reply does not tell which of them was wrong.
  ExpectRefusal(
      program_->Request("POST", "/api/login", R"({"username":"Admin","password":"secret pass"})"),
      401, "用户名或密码错误");
  ExpectRefusal(
      program_->Request("POST", "/api/login", R"({"username":"admin","password":"secret"})"), 401,
      "用户名或密码错误");
  // A broken Authorization header does not keep a login from the handler, nor does a query.
  EXPECT_EQ(
      program_->Request("POST", "/api/login?next=1", kLoginBody, {{"Authorization", "Basic x"}})
          .status,
      200);
  // Checked last, after requests that carried the password in both refused and accepted logins.
  EXPECT_EQ(program_->Stderr().find("secret pass"), std::string::npos);
}

TEST_P(AuthTest, RepeatedFailedLoginsWait) {
  auto fail = [&](const std::string& name) {
    HttpResponse r = program_->Request("POST", "/api/login",
                                       R"({"username":")" + name + R"(","password":"guess"})");
    ExpectRefusal(r, 401, "用户名或密码错误");
    // No Retry-After means that this attempt was answered as an ordinary failure, so the loops
    // below also prove that the limit is not reached too early.
    EXPECT_FALSE(r.HasHeader("Retry-After")) << name;
  };
  auto expect_held_back = [&] {
    // Sends the right password: a held-back login looks like a wrong one except for Retry-After.
    // The time is taken after the reply, so the wait counted from it cannot start before the
    // program's own.
    HttpResponse r = program_->Request("POST", "/api/login", kLoginBody);
    ExpectRefusal(r, 401, "用户名或密码错误");
    EXPECT_EQ(r.Header("Retry-After"), "1");
    return std::chrono::steady_clock::now();
  };
  // Six failures for one name: held back, the right password too.
  for (int i = 0; i < 6; ++i) fail("admin");
  // Retry-After promises one second; the extra 100 ms keep the next login clear of the boundary.
  std::this_thread::sleep_until(expect_held_back() + std::chrono::milliseconds(1100));
  LogIn(*program_);
  // From an address it logged in from, the name is not held back by failures...
  for (int i = 0; i < 6; ++i) fail("admin");
  LogIn(*program_);
  // ... but the address is, after twenty-one failures whatever the names.
  for (int i = 0; i < 21; ++i) fail("user" + std::to_string(i));
  expect_held_back();
}

TEST_P(AuthTest, TokenCheckRefusals) {
  const std::string token = LogIn(*program_);
  ExpectRefusal(program_->Request("GET", "/api/customers"), 401, "未授权访问");
  // The trailing slash makes this a different path from the login's, so a token is wanted.
  ExpectRefusal(program_->Request("GET", "/api/login/"), 401, "未授权访问");
  ExpectRefusal(
      program_->Request("GET", "/api/customers", "", {{"Authorization", "Basic " + token}}), 401,
      "无效的校验格式");
  // The scheme has to be exactly "Bearer" and one space. A lower-case b or a second space is
  // refused for its format, with a message other than the one for a bad token.
  ExpectRefusal(
      program_->Request("GET", "/api/customers", "", {{"Authorization", "bearer " + token}}), 401,
      "无效的校验格式");
  ExpectRefusal(
      program_->Request("GET", "/api/customers", "", {{"Authorization", "Bearer  " + token}}), 401,
      "无效的校验格式");
  ExpectRefusal(
      program_->Request("GET", "/api/customers", "", {{"Authorization", "Bearer " + token + "x"}}),
      401, "无效或过期的Token");

  // A token signed under another key is refused.
  std::map<std::string, std::string> other_key = kAccount;
  // Only the key differs, so the default login body still works and the signature alone can be the
  // reason for the refusal.
  other_key["JWT_SECRET"] = "another key";
  std::unique_ptr<Program> other = Program::Start(GetParam(), other_key);
  const std::string foreign = LogIn(*other);
  ExpectRefusal(
      program_->Request("GET", "/api/customers", "", {{"Authorization", "Bearer " + foreign}}), 401,
      "无效或过期的Token");
}

TEST_P(AuthTest, PathsThatNeedNoToken) {
  // A browser's preflight request carries no Authorization header, so asking for a token here
  // would block calls from other origins.
  EXPECT_EQ(program_->Request("OPTIONS", "/api/customers").status, 200);
  // Only the absence of a 401 matters for these two paths; which other status they get is left
  // open.
  EXPECT_NE(program_->Request("GET", "/api").status, 401);
  EXPECT_NE(program_->Request("GET", "/API/customers").status, 401);
  // Cleaned by the router only after the check: the redirect comes without a token.
  HttpResponse r = program_->Request("GET", "/static/../api/customers");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.Header("Location"), "/api/customers");
}

TEST_P(AuthTest, UserNameGoesIntoTheTokenHtmlSafe) {
  std::map<std::string, std::string> env = kAccount;
  env["AUTH_USERNAME"] = "管理员<&>";
  std::unique_ptr<Program> other = Program::Start(GetParam(), env);
  // The body escapes "<" but sends "&" and ">" plain, while the claims must hold all three
  // escaped: the escaping is done when the token is written, not carried over from the request.
  const std::string token =
      LogIn(*other, R"({"username":"管理员\u003c&>","password":"secret pass"})");
  std::vector<std::string> parts = SplitAtDots(token);
  ASSERT_EQ(parts.size(), 3u) << token;
  std::optional<std::string> claims = DecodeBase64URL(parts[1]);
  ASSERT_TRUE(claims.has_value());
  EXPECT_TRUE(std::regex_match(
      *claims, std::regex(R"(\{"exp":\d+,"username":"管理员\\u003c\\u0026\\u003e"\})")))
      << *claims;
}

TEST_P(AuthTest, RefusesToStartWithoutEachSettingOrWithItsPlaceholder) {
  // Matched against the whole of stderr, so the program may print one line only: the time, the
  // setting's name and the message.
  const std::regex only_line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (\S+) ([^\n]+)\n)");
  const std::string placeholder =
      "still holds a placeholder: choose a value that does not start with CHANGE-ME";
  const struct {
    const char* value;  // nullptr: unset
    std::string message_after_name;
  } kCases[] = {
      {nullptr, "is not set"},
      {"", "is not set"},
      {"CHANGE-ME-secret-placeholder", placeholder},
  };
  for (const char* missing : {"AUTH_USERNAME", "AUTH_PASSWORD", "JWT_SECRET"}) {
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(missing) + "=" + (c.value ? c.value : "(unset)"));
      std::map<std::string, std::string> env = kAccount;
      if (c.value) {
        env[missing] = c.value;
      } else {
        // Removing the setting and giving it an empty value are separate cases that must end in
        // the same message.
        env.erase(missing);
      }
      testing_support::Finished finished =
          testing_support::RunToExit(GetParam(), env, program_->workdir());
      EXPECT_EQ(finished.exit_status, 1);
      std::smatch match;
      ASSERT_TRUE(std::regex_match(finished.stderr_text, match, only_line)) << finished.stderr_text;
      EXPECT_EQ(match[1], missing);
      EXPECT_EQ(match[2], c.message_after_name);
      // Searches for the tail of the value, because the message itself contains CHANGE-ME.
      EXPECT_EQ(finished.stderr_text.find("secret-placeholder"), std::string::npos);
      // Covers the settings that were given correctly as well: a complaint about one must not
      // print the value of another.
      for (const auto& [name, value] : kAccount) {
        EXPECT_EQ(finished.stderr_text.find(value), std::string::npos) << name;
        EXPECT_EQ(finished.stdout_text.find(value), std::string::npos) << name;
      }
    }
  }
}

}  // namespace
