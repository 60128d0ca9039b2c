#include "internal/middleware/acting_user.h"

#include <string_view>

#include "internal/json/json.h"
#include "internal/jwt/jwt.h"

namespace middleware {

std::string ActingUser(const web::Request& r) {
  constexpr std::string_view kBearerPrefix = "Bearer ";
  const std::string authorization = r.header.Get("Authorization");
  if (!std::string_view(authorization).starts_with(kBearerPrefix)) return "";
  json::Value claims;
  if (!jwt::ReadClaims(std::string_view(authorization).substr(kBearerPrefix.size()), &claims)
           .ok()) {
    return "";
  }
  const json::Value* username = json::FindLastMember(claims, "username");
  return username != nullptr && username->kind() == json::Value::Kind::kString ? username->string()
                                                                               : "";
}

}  // namespace middleware
