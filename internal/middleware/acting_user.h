#pragma once

// Who is acting: the one place that names the user a request's changes are made by, for the
// history. Keeps nothing; any thread may call it.

#include <string>

#include "internal/web/http.h"

namespace middleware {

// The user of a request the token check has passed, while the check hands it on (see
// accounts/caller.h): the "username" claim of its bearer token, or "" when there is none (as in
// editions without login).
std::string ActingUser(const web::Request& r);

}  // namespace middleware
