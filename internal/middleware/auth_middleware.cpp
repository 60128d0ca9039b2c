/*
 * Guards the router: a request that needs a token is taken through the header's form, the token's
 * signature and times, and the team's decision, and the first failure ends it with a 401. The
 * claims that Verify fills in supply the user name and issue time for Admit, and the caller Admit
 * returns is bound while next runs.
 */
#include "internal/middleware/auth_middleware.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/accounts/caller.h"
#include "internal/handlers/auth_handler.h"
#include "internal/json/json.h"
#include "internal/jwt/jwt.h"

namespace middleware {
namespace {

constexpr std::string_view kBearerPrefix = "Bearer ";

// The login path must match exactly: "/api/login/" still needs a token.
bool NeedsToken(std::string_view path) { return path != "/api/login" && path.starts_with("/api/"); }

// The token of "Bearer <token>", where splitting the value at every blank gives exactly these two
// pieces; nothing otherwise.
std::optional<std::string_view> BearerToken(std::string_view value) {
  if (!value.starts_with(kBearerPrefix)) return std::nullopt;
  std::string_view token = value.substr(kBearerPrefix.size());
  if (token.find(' ') != std::string_view::npos) return std::nullopt;
  // "Bearer " alone yields an empty token here, which is left for Verify to refuse.
  return token;
}

// The token's issue time in whole seconds, when it holds one as a number.
std::optional<std::int64_t> IssuedAt(const json::Value& claims) {
  const json::Value* value = json::FindLastMember(claims, "iat");
  if (value == nullptr || value->kind() != json::Value::Kind::kNumber) return std::nullopt;
  return static_cast<std::int64_t>(value->number());
}

std::string_view UsernameOf(const json::Value& claims) {
  const json::Value* value = json::FindLastMember(claims, "username");
  // A missing or non-text claim reads as an empty name. The view returned is good only while
  // claims lives.
  if (value == nullptr || value->kind() != json::Value::Kind::kString) return {};
  return value->string();
}

}  // namespace

web::Handler AuthMiddleware(web::Handler next, const accounts::Team& team, clock_time::Clock now) {
  // team is captured by reference and must outlive the handler.
  return [next = std::move(next), &team, now = std::move(now)](web::ResponseWriter& w,
                                                               const web::Request& r) {
    if (!NeedsToken(r.path)) {
      next(w, r);
      return;
    }
    const std::string authorization = r.header.Get("Authorization");
    if (authorization.empty()) {
      web::Error(w, "未授权访问", 401);
      return;
    }
    // The token is a view into authorization, which therefore has to stay alive until Verify is
    // done.
    const std::optional<std::string_view> token = BearerToken(authorization);
    if (!token) {
      web::Error(w, "无效的校验格式", 401);
      return;
    }
    json::Value claims;
    std::optional<accounts::Caller> caller;
    // The claims are read only once Verify has succeeded. A failure there and a refusal by Admit
    // both leave caller empty, so the client gets the same reply for either.
    if (jwt::Verify(*token, handlers::JWTSecret(), now().unix_seconds(), &claims).ok()) {
      caller = team.Admit(UsernameOf(claims), IssuedAt(claims));
    }
    if (!caller) {
      web::Error(w, "无效或过期的Token", 401);
      return;
    }
    // Must stay in scope across the call to next, which looks up the caller through the request.
    const accounts::CallerScope scope(r, *caller);
    next(w, r);
  };
}

}  // namespace middleware
