/*
 * Checks a login against the one installed account, then against the team's accounts, and answers
 * a match with a signed token. At start-up the settings are read from the environment and
 * installed into a record shared by the whole process, which logins and token signing then read
 * without a lock. A login passes the method check, the body's decoding, the brake and the password
 * comparison in that order, and the first of these to refuse writes the reply and ends it. A team
 * login also brings an issue time, which goes into its token and moves the token's expiry.
 */
#include "internal/handlers/auth_handler.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/handlers/replies.h"
#include "internal/json/json.h"
#include "internal/jwt/jwt.h"
#include "internal/password/password.h"

namespace handlers {
namespace {

constexpr std::int64_t kTokenLifetimeSeconds = 24 * 60 * 60;

using Digest = std::array<unsigned char, 32>;

// SHA-256 of text. Comparing digests rather than the texts keeps the comparison's time from
// depending on where or whether the lengths differ.
bool DigestOf(std::string_view text, Digest* digest) {
  // The null argument means the digest's length is not reported; SHA-256 gives 32 bytes, exactly
  // what Digest holds.
  return EVP_Digest(text.data(), text.size(), digest->data(), nullptr, EVP_sha256(), nullptr) == 1;
}

// installed stays false until both digests have been made, and MatchesAccount refuses every login
// while it is false.
struct InstalledAccount {
  bool installed = false;
  Digest username{};
  Digest password{};
  std::string jwt_secret;
};

// A function-local static is built on first use, so it is ready however early a caller comes and
// lives until the process exits.
InstalledAccount& Account() {
  static InstalledAccount account;
  return account;
}

// Both name and password are compared every time, in constant time, so a reply tells nothing
// about which of them was wrong or how close it came.
bool MatchesAccount(std::string_view username, std::string_view password) {
  const InstalledAccount& account = Account();
  Digest given_username;
  Digest given_password;
  const bool username_digested = DigestOf(username, &given_username);
  const bool password_digested = DigestOf(password, &given_password);
  // The bitwise | runs both comparisons; || would skip the password's once the name differed, and
  // the time taken would show it.
  const int differs =
      CRYPTO_memcmp(given_username.data(), account.username.data(), given_username.size()) |
      CRYPTO_memcmp(given_password.data(), account.password.data(), given_password.size());
  return account.installed && username_digested && password_digested && differs == 0;
}

struct LoginRequest {
  std::string Username;
  std::string Password;
};

// A login body comes before any token, so what it may make the server hold is small.
constexpr std::size_t kLoginBodyLimit = 64 * 1024;

// A member that is absent leaves its string empty, so a body of {} decodes well and is refused
// later with 401, not 400.
Status DecodeLoginRequest(const web::Request& r, LoginRequest* request) {
  json::Value body;
  Status status = DecodeBody(r, &body, kLoginBodyLimit);
  if (!status.ok()) return status;
  const json::Field fields[] = {
      {"username",
       [request](const json::Value& v) { return json::SetString(v, &request->Username); }},
      {"password",
       [request](const json::Value& v) { return json::SetString(v, &request->Password); }},
  };
  return json::DecodeObject(body, fields);
}

void RefuseCredentials(web::ResponseWriter& w) { web::Error(w, "用户名或密码错误", 401); }

}  // namespace

void AnswerToken(web::ResponseWriter& w, std::string_view username,
                 std::optional<std::int64_t> issued_at, clock_time::Time now) {
  std::string claims;
  json::Writer claims_writer(claims);
  claims_writer.BeginObject();
  claims_writer.Key("exp");
  // The expiry counts from the issue time when there is one, else from the whole seconds of now:
  // 1700000000 gives 1700086400.
  claims_writer.Int(issued_at.value_or(now.unix_seconds()) + kTokenLifetimeSeconds);
  if (issued_at) {
    claims_writer.Key("iat");
    claims_writer.Int(*issued_at);
  }
  claims_writer.Key("username");
  claims_writer.String(username);
  claims_writer.EndObject();
  std::string token;
  if (!jwt::SignHS256(claims, JWTSecret(), &token).ok()) {
    web::Error(w, "无法生成Token", 500);
    return;
  }
  std::string reply;
  json::Writer reply_writer(reply);
  reply_writer.BeginObject();
  reply_writer.Key("token");
  reply_writer.String(token);
  reply_writer.EndObject();
  WriteJSON(w, 200, reply);
}

Status LoadAuthSettings(AuthSettings* settings) {
  // Filled in place of *settings, so a failure on the third variable does not leave the caller
  // with the first two changed.
  AuthSettings loaded;
  const std::pair<const char*, std::string*> variables[] = {
      {"AUTH_USERNAME", &loaded.username},
      {"AUTH_PASSWORD", &loaded.password},
      {"JWT_SECRET", &loaded.jwt_secret},
  };
  for (const auto& [name, value] : variables) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return Status::Invalid(std::string(name) + " is not set");
    if (std::string_view(text).starts_with(kPlaceholderPrefix)) {
      return Status::Invalid(
          std::string(name) +
          " still holds a placeholder: choose a value that does not start with " +
          kPlaceholderPrefix);
    }
    *value = text;
  }
  *settings = std::move(loaded);
  return Status::OK();
}

// Keeps the key as it is because signing needs its bytes, while the name and password are only
// ever compared and so can stay digests.
void InstallAuthSettings(AuthSettings settings) {
  InstalledAccount& account = Account();
  account.installed = DigestOf(settings.username, &account.username) &&
                      DigestOf(settings.password, &account.password);
  account.jwt_secret = std::move(settings.jwt_secret);
}

const std::string& JWTSecret() { return Account().jwt_secret; }

void AuthHandler::Login(web::ResponseWriter& w, const web::Request& r) const {
  if (r.method != "POST") {
    web::Error(w, "方法不允许", 405);
    return;
  }
  LoginRequest request;
  if (!DecodeLoginRequest(r, &request).ok()) {
    web::Error(w, "请求参数错误", 400);
    return;
  }
  const std::string_view address = r.ClientAddress();
  // Asked before any password is looked at, so a held-back login costs no password check and
  // returns without reporting to the brake.
  const throttle::Seconds wait = brake_->Wait(request.Username, address, steady_());
  if (wait > throttle::Seconds(0)) {
    w.header().Set("Retry-After", std::to_string(wait.count()));
    RefuseCredentials(w);
    return;
  }
  std::optional<std::int64_t> issued_at;
  bool matched = MatchesAccount(request.Username, request.Password);
  // The settings name is not looked up in the team. issued_at is set only on this path, so a
  // settings login's token has no "iat".
  if (!matched && request.Username != team_.settings_username()) {
    std::int64_t team_issued_at = 0;
    matched = team_.Authenticate(request.Username, request.Password, &team_issued_at);
    issued_at = team_issued_at;
  }
  if (!matched) {
    // A wrong password for the settings account costs what one for a team account does, so
    // that the time of a reply does not tell which name that account has.
    if (request.Username == team_.settings_username()) password::SpendMatchingCost("");
    brake_->Failed(request.Username, address, steady_());
    RefuseCredentials(w);
    return;
  }
  brake_->Succeeded(request.Username, address, steady_());

  AnswerToken(w, request.Username, issued_at, now_());
}

}  // namespace handlers
