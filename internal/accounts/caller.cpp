/*
 * Keeps the request in hand and its caller in two thread-local pointers. A scope saves the earlier
 * pair and puts it back when it ends, so scopes nest, and lookups answer only for the innermost
 * bound request.
 */
#include "internal/accounts/caller.h"

namespace accounts {
namespace {

thread_local const web::Request* bound_request = nullptr;
thread_local const Caller* bound_caller = nullptr;

}  // namespace

CallerScope::CallerScope(const web::Request& request, const Caller& caller)
    : previous_request_(bound_request), previous_caller_(bound_caller) {
  bound_request = &request;
  bound_caller = &caller;
}

CallerScope::~CallerScope() {
  bound_request = previous_request_;
  bound_caller = previous_caller_;
}

const Caller* CallerOf(const web::Request& request) {
  // Compares addresses, not contents: a copy of the bound request finds no caller.
  return bound_request == &request ? bound_caller : nullptr;
}

std::string_view ActingUser(const web::Request& request) {
  const Caller* caller = CallerOf(request);
  return caller == nullptr ? std::string_view() : std::string_view(caller->username);
}

bool ActsAsAdministrator(const web::Request& request) {
  const Caller* caller = CallerOf(request);
  return caller == nullptr || caller->role == Role::kAdministrator;
}

}  // namespace accounts
