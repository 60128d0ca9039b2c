#pragma once

// Who a request acts for, as the token check found it, for the handlers behind it: the check
// binds the caller to the request while it hands the request on, and a handler asks for it by
// the request. The binding holds on the thread that runs the handler, for as long as the check's
// call runs (a handler that runs again elsewhere runs through the check again); work the handler
// hands to another thread takes the caller along as a value.

#include <string_view>

#include "internal/accounts/team.h"
#include "internal/web/http.h"

namespace accounts {

// Binds caller to request on this thread for the scope's life. Both must outlive it.
class CallerScope {
 public:
  CallerScope(const web::Request& request, const Caller& caller);
  ~CallerScope();
  CallerScope(const CallerScope&) = delete;
  CallerScope& operator=(const CallerScope&) = delete;

 private:
  const web::Request* previous_request_;
  const Caller* previous_caller_;
};

// The caller bound to request; null where no token check runs (server-basic) or outside it.
const Caller* CallerOf(const web::Request& request);

// The user name request acts for ("who" made a change); empty when there is none.
std::string_view ActingUser(const web::Request& request);

// Whether request acts for an administrator: the settings account, a team administrator, or
// any request where no login is asked for.
bool ActsAsAdministrator(const web::Request& request);

}  // namespace accounts
