#pragma once

// The one account's login, which answers with a signed bearer token valid for 24 hours, and the
// settings it works from: the account and the token signing key, read from the environment once
// at start-up.

#include <string>
#include <utility>

#include "internal/clock/time.h"
#include "internal/status/status.h"
#include "internal/web/http.h"

namespace handlers {

struct AuthSettings {
  std::string username;    // AUTH_USERNAME
  std::string password;    // AUTH_PASSWORD
  std::string jwt_secret;  // JWT_SECRET, taken as its bytes
};

// The start of a value that stands for one still to be chosen, as the installed settings file
// ships them: such a value is refused like a missing one.
inline constexpr char kPlaceholderPrefix[] = "CHANGE-ME";

// Reads AUTH_USERNAME, AUTH_PASSWORD and JWT_SECRET from the environment, so not while another
// thread changes it. A setting that is unset or empty fails with "NAME is not set", one that starts
// with kPlaceholderPrefix with "NAME still holds a placeholder: choose a value that does not start
// with CHANGE-ME", for the first such one, naming it and never its value; settings is left alone
// then.
Status LoadAuthSettings(AuthSettings* settings);

// Installs the account and the signing key for the life of the process. Called once at start-up,
// before serving and before any thread calls JWTSecret or Login; afterwards they are only read,
// so those may then run on any threads at once. The name and the password are kept only as
// digests.
void InstallAuthSettings(AuthSettings settings);

// The installed signing key; empty before InstallAuthSettings, when every login and every token
// is refused. The reference stays valid for the life of the process.
const std::string& JWTSecret();

// AuthHandler answers /api/login. It keeps nothing between requests, so Login may run on any
// threads at once, and it writes nothing to any log.
class AuthHandler {
 public:
  AuthHandler() = default;
  // The clock gives the present time that a token's expiry is counted from.
  explicit AuthHandler(clock_time::Clock now) : now_(std::move(now)) {}

  // POST with a JSON body {"username": ..., "password": ...}: 200 with {"token":"..."} when both
  // equal the installed account byte for byte. Refusals, as plain-text error replies: 405
  // "方法不允许" for any other method, 400 "请求参数错误" for a body that does not decode (or is
  // over 64 KiB), 401 "用户名或密码错误" for a wrong or missing name or password, 500
  // "无法生成Token" when signing fails.
  void Login(web::ResponseWriter& w, const web::Request& r) const;

 private:
  clock_time::Clock now_ = clock_time::Now;
};

}  // namespace handlers
