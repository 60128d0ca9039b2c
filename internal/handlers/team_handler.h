#pragma once

// TeamHandler answers the team's API, in the editions with login, behind the token check (which
// binds the caller, see accounts/caller.h):
//
//   GET  /api/me            who the caller is: {"username","displayName","role","fromSettings"},
//                           and "feishuUserId" when set.
//   PUT  /api/me/password   {"currentPassword","newPassword"}: a team account's holder changes
//                           its password; 200 {"token":...}, a fresh token, since every token
//                           issued before (this one's included) is refused from now on. The
//                           settings account's password is AUTH_PASSWORD: 403.
//   GET  /api/team          the accounts, the settings account first: {"accounts":[{"username",
//                           "displayName","role","disabled","fromSettings"}...]}, with
//                           "feishuUserId" for an administrator. Every caller may list them, as
//                           the screen's owner filter names them.
//   POST /api/team          administrators: {"username","displayName","role","password",
//                           "feishuUserId"} adds an account (display name defaults to the user
//                           name, role to "member"); 201 with the account.
//   PUT  /api/team/NAME     administrators: {"displayName","role","disabled","feishuUserId",
//                           "password"}, each optional, changes NAME's account; 200 with it.
//                           Disabling it or setting its password ends its sessions.
//
// Refusals, as plain-text error replies: 400 "Invalid request body" for a body that does not
// decode, 400 "Invalid account: ..." in words for a text that breaks its rules, a name taken or a
// wrong present password, 403 "Only an administrator may manage the team", 404 "Account not
// found", 405 "Method not allowed", 500 with the failure when the file cannot be saved. Adding
// and changing passwords hash them (about 100 ms): those requests run where waiting is allowed.
// The handler keeps nothing; any thread may call it at once.

#include "internal/accounts/team.h"
#include "internal/clock/time.h"
#include "internal/web/http.h"

namespace handlers {

class TeamHandler {
 public:
  explicit TeamHandler(accounts::Team& team, clock_time::Clock now = clock_time::Now)
      : team_(team), now_(std::move(now)) {}

  // GET /api/me and PUT /api/me/password.
  void Me(web::ResponseWriter& w, const web::Request& r) const;
  // /api/team and /api/team/NAME.
  void Team(web::ResponseWriter& w, const web::Request& r) const;

 private:
  void ChangeOwnPassword(web::ResponseWriter& w, const web::Request& r) const;
  void Add(web::ResponseWriter& w, const web::Request& r) const;
  void Change(web::ResponseWriter& w, const web::Request& r, std::string_view username) const;

  accounts::Team& team_;
  clock_time::Clock now_;
};

}  // namespace handlers
