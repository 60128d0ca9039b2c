#pragma once

// The token check in front of the API: requests under /api/, the login path apart, pass on only
// with a valid bearer token signed under handlers::JWTSecret().

#include "internal/accounts/team.h"
#include "internal/clock/time.h"
#include "internal/web/http.h"

namespace middleware {

// Wraps next (the router) in the token check. The check looks at the decoded path as received:
// exactly "/api/login", or a path not beginning with "/api/", passes on unchanged. Any other
// request needs the header "Authorization: Bearer <token>", else it is answered 401 as a
// plain-text error reply: "未授权访问" when the header is missing or empty, "无效的校验格式" when
// the value is not exactly "Bearer", one blank and one more piece, and "无效或过期的Token" when
// the token does not verify (see jwt::Verify) at the present time that now gives, or when team
// refuses it (see accounts::Team::Admit: a disabled account, a password changed since). A request
// that passes reaches next unchanged, with the caller the token stands for bound to it (see
// accounts/caller.h). The check keeps nothing between requests and reads only memory.
web::Handler AuthMiddleware(web::Handler next, const accounts::Team& team,
                            clock_time::Clock now = clock_time::Now);

}  // namespace middleware
