#pragma once

// The team: the people who log in, each with a user name, a display name, a role and a password
// kept only as an Argon2id hash (internal/password). The account of the login settings
// (AUTH_USERNAME) is the first administrator and is not kept here: it stays as the settings make
// it. Every other account lives in a data file of its own beside the records
// (./data/accounts.json, readable by the service's user only), replaced crash-safely at each
// change and read once, at start-up; the team is then held in memory, so that the token check
// reads no file.
//
// A token names its user; a team account's tokens also carry their issue time ("iat"). Each
// account keeps the second from which its tokens are good ("valid since"): disabling an account,
// resetting its password or its holder changing it moves that second to the next one, so every
// token issued before is refused from the next request on, without a new signing key.
//
// Threads: every method may be called from any thread at once. Changes are saved one at a time;
// hashing (Add, a change of password, Authenticate) takes about 100 ms and must run where a
// request may wait.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/clock/time.h"
#include "internal/locking/mutex.h"
#include "internal/locking/thread_annotations.h"
#include "internal/status/status.h"

namespace accounts {

enum class Role { kAdministrator, kMember };

// "administrator" or "member".
std::string_view RoleName(Role role);
// The role named so; nothing for any other text.
std::optional<Role> RoleNamed(std::string_view name);

// One team account.
struct Account {
  std::string username;      // how its holder logs in; never changes
  std::string display_name;  // how the screen names its holder
  Role role = Role::kMember;
  std::string feishu_user_id;  // for @ in reminder cards; empty when unknown
  bool disabled = false;
  std::string password_hash;     // encoded Argon2id; empty in what List and Find give
  std::int64_t valid_since = 0;  // seconds since 1970: earlier tokens are refused
  bool from_settings = false;    // the account of the login settings (in List only)
};

// A change an administrator makes to one account: each member present replaces the account's.
struct AccountChange {
  std::optional<std::string> display_name;
  std::optional<Role> role;
  std::optional<std::string> feishu_user_id;
  std::optional<bool> disabled;
  std::optional<std::string> password;  // the new password, in clear
};

// Who a request acts for, as the token check found it.
struct Caller {
  std::string username;
  Role role = Role::kAdministrator;
  // The account of the login settings, or a token without a team account's issue time (which
  // only the holder of the signing key can make): these act as the settings account does.
  bool from_settings = true;
};

// The rules of the texts an account holds, as a failure in words ("the user name ..."); OK when
// they hold.
Status CheckUsername(std::string_view username);
Status CheckDisplayName(std::string_view display_name);
Status CheckPassword(std::string_view password);

class Team {
 public:
  // The team kept in the file at path; settings_username is AUTH_USERNAME. now gives the time
  // that "valid since" and token issue times are counted in.
  Team(std::string path, std::string settings_username, clock_time::Clock now = clock_time::Now);
  Team(const Team&) = delete;
  Team& operator=(const Team&) = delete;

  // Reads the file, once, before any other call: a missing file is a team of the settings
  // account alone; a file that does not read fails start-up (Corrupt, naming the file and the
  // fault). An account under the settings account's name is left out with a line on standard
  // error: that name is the settings'.
  Status Load();

  const std::string& settings_username() const { return settings_username_; }

  // Whether password is that of an enabled team account called username. On success
  // *issued_at is the issue time its new token must carry (the present second, or the account's
  // "valid since" when that lies ahead). A name no account has costs as long as a wrong password.
  bool Authenticate(std::string_view username, std::string_view password,
                    std::int64_t* issued_at) const;

  // The caller a verified token stands for, or nothing when it is refused: a token of the
  // settings account is good as its signature and times make it; one naming a team account needs
  // that account enabled and an issue time not before its "valid since"; one carrying an issue
  // time under a name no account has (a removed account's) is refused; any other is a token of
  // the signing key's holder, taken as the settings account's. Reads memory only.
  std::optional<Caller> Admit(std::string_view username,
                              std::optional<std::int64_t> issued_at) const;

  // The settings account first, then the team accounts by user name; no password hashes.
  std::vector<Account> List() const;
  // The account called username (the settings account included), without its hash.
  std::optional<Account> Find(std::string_view username) const;
  // The Feishu user id of username's account; empty when it has none or there is no such
  // account.
  std::string FeishuUserIdOf(std::string_view username) const;

  // Adds account (its user name, display name, role and Feishu id) with password. Invalid when a
  // text breaks its rules or the name is taken (the settings account's included); IoError when
  // the file cannot be saved, and then nothing changed.
  Status Add(const Account& account, std::string_view password, Account* added);
  // Changes the team account called username. NotFound for a name no team account has, Invalid
  // for the settings account or a text that breaks its rules, IoError as Add.
  Status Change(std::string_view username, const AccountChange& change, Account* changed);
  // The holder of a team account changes its password, giving the present one; Invalid when it
  // is wrong or the new one breaks the rules.
  Status ChangeOwnPassword(std::string_view username, std::string_view current,
                           std::string_view replacement);

 private:
  using Accounts = std::unordered_map<std::string, Account>;

  // The second from which account's tokens issued from now on are good, and none before: the
  // next whole second, or the one after the account's "valid since" when that is later.
  std::int64_t NextSecond(const Account& account) const;
  // Copies the account of username into *account; NotFound when there is none.
  Status CopyOf(std::string_view username, Account* account) const EXCLUDES(mutex_);
  // Writes accounts to the file; the caller holds save_mutex_.
  Status Save(const Accounts& accounts) const REQUIRES(save_mutex_);
  // Saves and installs the accounts with one account replaced or added.
  Status Store(const Account& account) REQUIRES(save_mutex_);

  const std::string path_;
  const std::string settings_username_;
  const clock_time::Clock now_;
  // Taken for a whole change, from reading the account to installing it, so changes do not
  // overwrite each other; never while mutex_ is held.
  locking::Mutex save_mutex_;
  mutable locking::Mutex mutex_;
  Accounts accounts_ GUARDED_BY(mutex_);
};

}  // namespace accounts
