#pragma once

// The one account's login, which answers with a signed bearer token valid for 24 hours, and the
// settings it works from: the account and the token signing key, read from the environment once
// at start-up.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "internal/accounts/team.h"
#include "internal/clock/time.h"
#include "internal/status/status.h"
#include "internal/throttle/failure_brake.h"
#include "internal/web/http.h"

namespace handlers {

struct AuthSettings {
  std::string username;    // AUTH_USERNAME
  std::string password;    // AUTH_PASSWORD
  std::string jwt_secret;  // JWT_SECRET, taken as its bytes
};

// Signs the token of a login of username, good for 24 hours from now: {"exp","username"} for the
// settings account, {"exp","iat","username"} with issued_at (and the 24 hours from it) for a
// team account, and answers it as {"token":...}; a signing failure is answered 500
// "无法生成Token".
void AnswerToken(web::ResponseWriter& w, std::string_view username,
                 std::optional<std::int64_t> issued_at, clock_time::Time now);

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

// The brake on failed logins: a user name gets five failures in a row free, a client address
// (which a whole office or the proxy in front may share) twenty; each further one doubles the
// wait, from one second up to a minute.
inline constexpr throttle::BrakePolicy kLoginNameBrake = {.free_failures = 5};
inline constexpr throttle::BrakePolicy kLoginAddressBrake = {.free_failures = 20};

// AuthHandler answers /api/login. What it keeps between requests is the brake on failed logins
// (see throttle::LoginBrake), so Login may run on any threads at once; it writes nothing to any
// log.
class AuthHandler {
 public:
  using SteadyClock = std::function<throttle::Instant()>;

  // team holds the accounts beside the settings account. now gives the present time that a
  // token's expiry is counted from, steady the time the brake counts its waits on.
  explicit AuthHandler(const accounts::Team& team, clock_time::Clock now = clock_time::Now,
                       SteadyClock steady = std::chrono::steady_clock::now)
      : team_(team), now_(std::move(now)), steady_(std::move(steady)) {}

  // POST with a JSON body {"username": ..., "password": ...}: 200 with {"token":"..."} when both
  // equal the installed account byte for byte, or name an enabled team account and its password.
  // Refusals, as plain-text error replies: 405
  // "方法不允许" for any other method, 400 "请求参数错误" for a body that does not decode (or is
  // over 64 KiB), 401 "用户名或密码错误" for a wrong or missing name or password, 500
  // "无法生成Token" when signing fails. A name or client address (Request::ClientAddress: the
  // peer, or the client a trusted proxy names) that the brake holds back is answered 401
  // "用户名或密码错误" at once, with "Retry-After" giving the seconds to wait, and its password is
  // not looked at; the login then counts as neither failed nor succeeded. A team account's
  // password takes about 100 ms to check (see password.h): Login runs where a request may wait,
  // off the network threads.
  void Login(web::ResponseWriter& w, const web::Request& r) const;

 private:
  const accounts::Team& team_;
  clock_time::Clock now_;
  SteadyClock steady_;
  // Shared by every login; the brake guards itself.
  std::unique_ptr<throttle::LoginBrake> brake_ =
      std::make_unique<throttle::LoginBrake>(kLoginNameBrake, kLoginAddressBrake);
};

}  // namespace handlers
