#include "internal/middleware/auth_middleware.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/handlers/auth_handler.h"
#include "internal/jwt/jwt.h"

namespace middleware {
namespace {

constexpr std::string_view kBearerPrefix = "Bearer ";

bool NeedsToken(std::string_view path) { return path != "/api/login" && path.starts_with("/api/"); }

// The token of "Bearer <token>", where splitting the value at every blank gives exactly these two
// pieces; nothing otherwise.
std::optional<std::string_view> BearerToken(std::string_view value) {
  if (!value.starts_with(kBearerPrefix)) return std::nullopt;
  std::string_view token = value.substr(kBearerPrefix.size());
  if (token.find(' ') != std::string_view::npos) return std::nullopt;
  return token;
}

}  // namespace

web::Handler AuthMiddleware(web::Handler next, clock_time::Clock now) {
  return [next = std::move(next), now = std::move(now)](web::ResponseWriter& w,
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
    const std::optional<std::string_view> token = BearerToken(authorization);
    if (!token) {
      web::Error(w, "无效的校验格式", 401);
      return;
    }
    if (!jwt::Verify(*token, handlers::JWTSecret(), now().unix_seconds()).ok()) {
      web::Error(w, "无效或过期的Token", 401);
      return;
    }
    next(w, r);
  };
}

}  // namespace middleware
