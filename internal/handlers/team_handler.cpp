/*
 * Serves the caller's own account and the team list over HTTP. Me and Team pick the action by path
 * and then method, and the private methods decode a JSON body, hand the change to the shared
 * accounts::Team and answer with the resulting account or a fresh token. Administrator rights are
 * checked here before a body is read, while failures of the change itself come back as a Status
 * that is mapped to an error reply. Each request keeps its decoded fields in locals, so the
 * handler holds no state between calls.
 */
#include "internal/handlers/team_handler.h"

#include <optional>
#include <string>
#include <string_view>

#include "internal/accounts/caller.h"
#include "internal/handlers/auth_handler.h"
#include "internal/handlers/replies.h"
#include "internal/json/json.h"

namespace handlers {
namespace {

// Applies to the JSON text of each body read here; a longer one is answered 400 like a malformed
// one.
constexpr std::size_t kBodyLimit = 64 * 1024;
constexpr std::string_view kTeamPrefix = "/api/team/";

// The Feishu identifier is left out both when the reader may not see it and when it is empty, so a
// client can't tell the two apart.
void WriteAccount(json::Writer& writer, const accounts::Account& account, bool with_feishu) {
  writer.BeginObject();
  writer.Key("username");
  writer.String(account.username);
  writer.Key("displayName");
  writer.String(account.display_name);
  writer.Key("role");
  writer.String(accounts::RoleName(account.role));
  writer.Key("disabled");
  writer.Bool(account.disabled);
  writer.Key("fromSettings");
  writer.Bool(account.from_settings);
  if (with_feishu && !account.feishu_user_id.empty()) {
    writer.Key("feishuUserId");
    writer.String(account.feishu_user_id);
  }
  writer.EndObject();
}

void AnswerAccount(web::ResponseWriter& w, int status, const accounts::Account& account) {
  std::string text;
  json::Writer writer(text);
  WriteAccount(writer, account, true);
  WriteJSON(w, status, text);
}

// Answers a failed team change; NotFound, Invalid and the rest each in their own way.
void AnswerFailure(web::ResponseWriter& w, const Status& status) {
  // The status code alone picks the reply. The caller must return afterwards, since the response
  // is already written.
  switch (status.code()) {
    case StatusCode::kNotFound:
      web::Error(w, "Account not found", 404);
      return;
    case StatusCode::kInvalid:
      web::Error(w, "Invalid account: " + status.message(), 400);
      return;
    default:
      web::Error(w, status.message(), 500);
  }
}

// Decodes the body into the fields; false after answering 400.
bool ReadBody(web::ResponseWriter& w, const web::Request& r, std::span<const json::Field> fields) {
  // The fields write straight into the caller's locals. Callers return at once on false, so values
  // set before a failure are not used.
  json::Value body;
  if (!DecodeBody(r, &body, kBodyLimit).ok() || !json::DecodeObject(body, fields).ok()) {
    web::Error(w, "Invalid request body", 400);
    return false;
  }
  return true;
}

// Reads a role name into *role; a text that names none fails.
json::Field RoleField(std::optional<accounts::Role>* role) {
  // The lambda keeps the pointer, so the optional it names must outlive the field list; both
  // callers declare it before the list.
  return {"role", [role](const json::Value& v) {
            std::optional<std::string> name;
            if (Status s = json::SetOptionalString(v, &name); !s.ok()) return s;
            // A value that leaves name unset counts as no role given: Add then falls back to
            // member, and Change passes on an unset role.
            if (!name) return Status::OK();
            *role = accounts::RoleNamed(*name);
            // This message does not reach the client: ReadBody answers a failed decode with its
            // own fixed text.
            return *role ? Status::OK() : Status::Invalid("expected administrator or member");
          }};
}

// True means the refusal has been sent and the caller must stop.
bool RefuseUnlessAdministrator(web::ResponseWriter& w, const web::Request& r) {
  if (accounts::ActsAsAdministrator(r)) return false;
  web::Error(w, "Only an administrator may manage the team", 403);
  return true;
}

}  // namespace

void TeamHandler::Me(web::ResponseWriter& w, const web::Request& r) const {
  if (r.path == "/api/me/password") {
    if (r.method != "PUT") return web::Error(w, "Method not allowed", 405);
    return ChangeOwnPassword(w, r);
  }
  if (r.path != "/api/me") return web::NotFound(w, r);
  if (r.method != "GET") return web::Error(w, "Method not allowed", 405);
  const std::string_view username = accounts::ActingUser(r);
  // The account is looked up afresh, so the reply shows the team's present data rather than what
  // was known when the token was issued.
  std::optional<accounts::Account> account = team_.Find(username);
  if (!account) {
    // A token of the signing key's holder under a name no account has acts as the settings
    // account does.
    account.emplace();
    account->username = account->display_name = std::string(username);
    account->role = accounts::Role::kAdministrator;
    account->from_settings = true;
  }
  AnswerAccount(w, 200, *account);
}

void TeamHandler::ChangeOwnPassword(web::ResponseWriter& w, const web::Request& r) const {
  const accounts::Caller* caller = accounts::CallerOf(r);
  // Tested before the body is read, so such a caller gets 403 even with a malformed body. It also
  // guards the uses of caller below against null.
  if (caller == nullptr || caller->from_settings) {
    return web::Error(w, "The password of this account is the AUTH_PASSWORD setting", 403);
  }
  std::string current;
  std::string replacement;
  const json::Field fields[] = {
      {"currentPassword", [&](const json::Value& v) { return json::SetString(v, &current); }},
      {"newPassword", [&](const json::Value& v) { return json::SetString(v, &replacement); }},
  };
  if (!ReadBody(w, r, fields)) return;
  if (Status s = team_.ChangeOwnPassword(caller->username, current, replacement); !s.ok()) {
    return AnswerFailure(w, s);
  }
  // Read again after the change, because valid_since is needed as it stands now; the account may
  // also be gone by this time, hence the test.
  const std::optional<accounts::Account> account = team_.Find(caller->username);
  if (!account) return web::Error(w, "无法生成Token", 500);
  // The new token must not count as older than the account's valid_since, or it would be refused
  // like the earlier ones. With the clock at 100 and valid_since at 101, the time passed on is
  // 101.
  AnswerToken(w, caller->username, std::max(now_().unix_seconds(), account->valid_since), now_());
}

void TeamHandler::Team(web::ResponseWriter& w, const web::Request& r) const {
  // The size test keeps a bare "/api/team/" out of this branch, so an empty name ends as 404. The
  // rest of the path is taken whole: "/api/team/ann" changes ann.
  if (r.path.starts_with(kTeamPrefix) && r.path.size() > kTeamPrefix.size()) {
    // The method is checked before the role, so a wrong method gives 405 to members and
    // administrators alike.
    if (r.method != "PUT") return web::Error(w, "Method not allowed", 405);
    if (RefuseUnlessAdministrator(w, r)) return;
    return Change(w, r, std::string_view(r.path).substr(kTeamPrefix.size()));
  }
  if (r.path != "/api/team") return web::NotFound(w, r);
  if (r.method == "POST") {
    if (RefuseUnlessAdministrator(w, r)) return;
    return Add(w, r);
  }
  if (r.method != "GET") return web::Error(w, "Method not allowed", 405);
  // Listing is open to members too; the role decides just whether Feishu identifiers are included.
  const bool administrator = accounts::ActsAsAdministrator(r);
  std::string text;
  json::Writer writer(text);
  writer.BeginObject();
  writer.Key("accounts");
  writer.BeginArray();
  for (const accounts::Account& account : team_.List()) {
    WriteAccount(writer, account, administrator);
  }
  writer.EndArray();
  writer.EndObject();
  WriteJSON(w, 200, text);
}

void TeamHandler::Add(web::ResponseWriter& w, const web::Request& r) const {
  accounts::Account account;
  std::optional<accounts::Role> role;
  std::string password;
  const json::Field fields[] = {
      {"username", [&](const json::Value& v) { return json::SetString(v, &account.username); }},
      {"displayName",
       [&](const json::Value& v) { return json::SetString(v, &account.display_name); }},
      RoleField(&role),
      {"password", [&](const json::Value& v) { return json::SetString(v, &password); }},
      {"feishuUserId",
       [&](const json::Value& v) { return json::SetString(v, &account.feishu_user_id); }},
  };
  if (!ReadBody(w, r, fields)) return;
  // Done after decoding, so a display name sent as an empty text gets the user name as well, not
  // just one left out.
  if (account.display_name.empty()) account.display_name = account.username;
  account.role = role.value_or(accounts::Role::kMember);
  // The reply is made from the account the team hands back, not from the request's fields.
  accounts::Account added;
  if (Status s = team_.Add(account, password, &added); !s.ok()) return AnswerFailure(w, s);
  AnswerAccount(w, 201, added);
}

void TeamHandler::Change(web::ResponseWriter& w, const web::Request& r,
                         std::string_view username) const {
  // Members are optional so that a field left out of the body stays unset, apart from one sent
  // with an empty text.
  accounts::AccountChange change;
  const json::Field fields[] = {
      {"displayName",
       [&](const json::Value& v) { return json::SetOptionalString(v, &change.display_name); }},
      RoleField(&change.role),
      {"disabled",
       [&](const json::Value& v) { return json::SetOptionalBool(v, &change.disabled); }},
      {"feishuUserId",
       [&](const json::Value& v) { return json::SetOptionalString(v, &change.feishu_user_id); }},
      {"password",
       [&](const json::Value& v) { return json::SetOptionalString(v, &change.password); }},
  };
  if (!ReadBody(w, r, fields)) return;
  accounts::Account changed;
  // The name comes from the path alone; the body has no field for it, so an account can't be
  // renamed here.
  if (Status s = team_.Change(username, change, &changed); !s.ok()) return AnswerFailure(w, s);
  AnswerAccount(w, 200, changed);
}

}  // namespace handlers
