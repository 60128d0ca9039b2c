/*
 * Returns the name accounts::ActingUser gives as a string the caller owns.
 */
#include "internal/middleware/acting_user.h"

#include "internal/accounts/caller.h"

namespace middleware {

std::string ActingUser(const web::Request& r) { return std::string(accounts::ActingUser(r)); }

}  // namespace middleware
