/*
 * Holds the team's accounts in a map in memory, backed by one JSON file that is rewritten whole at
 * each change. Load comes first, since a change writes the file from the map. A change takes
 * save_mutex_, saves an altered copy of the map and only then puts it in place under mutex_, so a
 * failed save leaves the accounts in memory as they were. Authenticate hands out an issue time and
 * Admit compares it with the account's valid_since, so raising valid_since cuts off the logins
 * made before.
 */
#include "internal/accounts/team.h"

#include <algorithm>
#include <utility>

#include "internal/json/json.h"
#include "internal/logging/logging.h"
#include "internal/password/password.h"
#include "internal/storage/data_file.h"
#include "internal/utf8/utf8.h"

namespace accounts {
namespace {

// A text a person types as a name: valid UTF-8 within limit bytes, no control characters and no
// blanks at either end.
Status CheckName(std::string_view text, std::string_view what, std::size_t limit) {
  if (text.empty()) return Status::Invalid(std::string(what) + " is empty");
  if (text.size() > limit) {
    return Status::Invalid(std::string(what) + " is longer than " + std::to_string(limit) +
                           " bytes");
  }
  if (!utf8::IsValid(text)) return Status::Invalid(std::string(what) + " is not valid UTF-8");
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes of multi-byte UTF-8 characters are 0x80 or above, so this finds only the ASCII control
    // characters.
    if (byte < 0x20 || byte == 0x7F) {
      return Status::Invalid(std::string(what) + " holds a control character");
    }
  }
  // The check for empty text above must come first, as front() and back() need at least one byte.
  if (text.front() == ' ' || text.back() == ' ') {
    return Status::Invalid(std::string(what) + " starts or ends with a blank");
  }
  return Status::OK();
}

// The file: a JSON array of accounts, each member written when it holds something.
std::string Encode(const std::unordered_map<std::string, Account>& accounts) {
  // Sorting by user name makes the file's order independent of the hash map's. The pointers refer
  // into accounts, which stays unchanged while they are used.
  std::vector<const Account*> sorted;
  sorted.reserve(accounts.size());
  for (const auto& item : accounts) sorted.push_back(&item.second);
  std::sort(sorted.begin(), sorted.end(),
            [](const Account* a, const Account* b) { return a->username < b->username; });
  std::string text;
  json::Writer writer(text, 2);
  writer.BeginArray();
  for (const Account* account : sorted) {
    writer.BeginObject();
    writer.Key("username");
    writer.String(account->username);
    writer.Key("displayName");
    writer.String(account->display_name);
    writer.Key("role");
    writer.String(RoleName(account->role));
    if (!account->feishu_user_id.empty()) {
      writer.Key("feishuUserId");
      writer.String(account->feishu_user_id);
    }
    writer.Key("disabled");
    writer.Bool(account->disabled);
    writer.Key("passwordHash");
    writer.String(account->password_hash);
    writer.Key("validSince");
    writer.Int(account->valid_since);
    writer.EndObject();
  }
  writer.EndArray();
  text.push_back('\n');
  return text;
}

Status DecodeAccount(const json::Value& value, Account* account) {
  std::string role;
  std::optional<std::int64_t> valid_since;
  const json::Field fields[] = {
      {"username", [&](const json::Value& v) { return json::SetString(v, &account->username); }},
      {"displayName",
       [&](const json::Value& v) { return json::SetString(v, &account->display_name); }},
      {"role", [&](const json::Value& v) { return json::SetString(v, &role); }},
      {"feishuUserId",
       [&](const json::Value& v) { return json::SetString(v, &account->feishu_user_id); }},
      {"disabled", [&](const json::Value& v) { return json::SetBool(v, &account->disabled); }},
      {"passwordHash",
       [&](const json::Value& v) { return json::SetString(v, &account->password_hash); }},
      {"validSince",
       [&](const json::Value& v) {
         if (v.kind() != json::Value::Kind::kNumber) return Status::Invalid("expected a number");
         valid_since = static_cast<std::int64_t>(v.number());
         return Status::OK();
       }},
  };
  if (Status s = json::DecodeObject(value, fields); !s.ok()) return s;
  if (Status s = CheckUsername(account->username); !s.ok()) return s;
  // A missing role leaves the text empty, which names no role, so such an entry is refused like an
  // unknown one.
  const std::optional<Role> named = RoleNamed(role);
  if (!named) return Status::Invalid("unknown role \"" + role + "\" of " + account->username);
  account->role = *named;
  if (!account->password_hash.starts_with("$argon2id$")) {
    return Status::Invalid("no Argon2id password hash for " + account->username);
  }
  // An entry without "validSince" gets 0, so Admit takes any issue time from 0 on for it.
  account->valid_since = valid_since.value_or(0);
  return Status::OK();
}

// Takes the account by value, so the hash is cleared in the copy and the caller's record keeps its
// own.
Account WithoutHash(Account account) {
  account.password_hash.clear();
  return account;
}

}  // namespace

std::string_view RoleName(Role role) {
  return role == Role::kAdministrator ? "administrator" : "member";
}

std::optional<Role> RoleNamed(std::string_view name) {
  if (name == "administrator") return Role::kAdministrator;
  if (name == "member") return Role::kMember;
  return std::nullopt;
}

Status CheckUsername(std::string_view username) { return CheckName(username, "the user name", 64); }

Status CheckDisplayName(std::string_view display_name) {
  return CheckName(display_name, "the display name", 128);
}

// Lengths count bytes, not characters: three characters of three bytes each make 9 bytes and pass
// the lower limit.
Status CheckPassword(std::string_view password) {
  if (password.size() < 8) return Status::Invalid("the password is shorter than 8 bytes");
  if (password.size() > 1024) return Status::Invalid("the password is longer than 1024 bytes");
  return Status::OK();
}

Team::Team(std::string path, std::string settings_username, clock_time::Clock now)
    : path_(std::move(path)),
      settings_username_(std::move(settings_username)),
      now_(std::move(now)) {}

// Decodes into a local map and replaces accounts_ only when the whole file has been read, so one
// bad entry fails the load and keeps the accounts held before. A file that does not exist gives an
// empty team.
Status Team::Load() {
  storage::FileIdentity identity;
  std::string content;
  if (Status s = storage::ReadDataFile(path_, &identity, &content); !s.ok()) {
    return Status::Corrupt(s.message());
  }
  Accounts loaded;
  if (identity.exists) {
    Status status = json::ParseWholeArray(content, [&](const json::Value& element) {
      Account account;
      if (Status s = DecodeAccount(element, &account); !s.ok()) return s;
      if (account.username == settings_username_) {
        logging::Println(path_ + ": the account " + account.username +
                         " is left out: AUTH_USERNAME gives that name to the settings' account");
        return Status::OK();
      }
      // The key is a copy of its own, because account, its username included, is moved into the
      // map's value. When a name occurs twice in the file, the later entry wins.
      std::string name = account.username;
      loaded.insert_or_assign(std::move(name), std::move(account));
      return Status::OK();
    });
    if (!status.ok()) return Status::Corrupt(path_ + ": " + status.message());
  }
  locking::MutexLock lock(mutex_);
  accounts_ = std::move(loaded);
  return Status::OK();
}

// With the clock at 1000 and valid_since at 1000 the result is 1001, so a token issued at 1000
// falls below it. Taking the larger of the two keeps the value rising even when the clock is set
// back.
std::int64_t Team::NextSecond(const Account& account) const {
  // Tokens may already carry the account's "valid since" as their issue time.
  return std::max(now_().unix_seconds(), account.valid_since) + 1;
}

// Copies what it needs under mutex_ and checks the password after releasing it, so the
// deliberately slow hash does not hold up other callers. *issued_at is written only on success.
// The settings account is never in accounts_, so its name fails here like an unknown one.
bool Team::Authenticate(std::string_view username, std::string_view password,
                        std::int64_t* issued_at) const {
  std::string hash;
  std::int64_t valid_since = 0;
  bool enabled = false;
  {
    locking::MutexLock lock(mutex_);
    const auto found = accounts_.find(std::string(username));
    if (found != accounts_.end()) {
      hash = found->second.password_hash;
      valid_since = found->second.valid_since;
      enabled = !found->second.disabled;
    }
  }
  // An empty hash means the name was not found, since Load accepts no account without one. The
  // cost of a check is spent anyway, so the reply time does not tell which names exist.
  if (hash.empty()) {
    password::SpendMatchingCost(password);
    return false;
  }
  // A disabled account's password is checked too, so its reply takes no less time.
  if (!password::Matches(hash, password) || !enabled) return false;
  *issued_at = std::max(now_().unix_seconds(), valid_since);
  return true;
}

// The settings account is admitted by name alone, before the map is looked at. A team account is
// read afresh at each call, so disabling it or changing its role takes effect with the next
// request.
std::optional<Caller> Team::Admit(std::string_view username,
                                  std::optional<std::int64_t> issued_at) const {
  if (username == settings_username_) return Caller{std::string(username)};
  {
    locking::MutexLock lock(mutex_);
    const auto found = accounts_.find(std::string(username));
    if (found != accounts_.end()) {
      const Account& account = found->second;
      // With valid_since at 1001, an issue time of 1000 is refused and 1001 is admitted.
      // Authenticate never gives a time below valid_since, so a login in the same second as a
      // password change still works.
      if (account.disabled || !issued_at || *issued_at < account.valid_since) return std::nullopt;
      return Caller{account.username, account.role, false};
    }
  }
  // For a name that is in neither place, an issue time leads to refusal; without one, the caller
  // gets the name and the default role.
  if (issued_at) return std::nullopt;
  return Caller{std::string(username)};
}

std::vector<Account> Team::List() const {
  std::vector<Account> list;
  Account settings;
  settings.username = settings.display_name = settings_username_;
  settings.role = Role::kAdministrator;
  settings.from_settings = true;
  list.push_back(std::move(settings));
  {
    locking::MutexLock lock(mutex_);
    for (const auto& item : accounts_) list.push_back(WithoutHash(item.second));
  }
  // Sorting starts at the second entry so that the settings account stays in front, where Find
  // expects it.
  std::sort(list.begin() + 1, list.end(),
            [](const Account& a, const Account& b) { return a.username < b.username; });
  return list;
}

std::optional<Account> Team::Find(std::string_view username) const {
  // List locks mutex_ itself, so this call has to stay above the lock taken here.
  if (username == settings_username_) return List().front();
  locking::MutexLock lock(mutex_);
  const auto found = accounts_.find(std::string(username));
  if (found == accounts_.end()) return std::nullopt;
  return WithoutHash(found->second);
}

// The result is empty both for an unknown name and for an account that has no such id.
std::string Team::FeishuUserIdOf(std::string_view username) const {
  locking::MutexLock lock(mutex_);
  const auto found = accounts_.find(std::string(username));
  return found == accounts_.end() ? std::string() : found->second.feishu_user_id;
}

// The first step that fails ends the save, and its status makes Store keep the old map. The file
// holds password hashes, hence the owner-only access.
Status Team::Save(const Accounts& accounts) const {
  storage::DataFileWriter writer(path_, storage::FileAccess::kOwnerOnly);
  if (Status s = writer.Open(); !s.ok()) return s;
  if (Status s = writer.Append(Encode(accounts)); !s.ok()) return s;
  if (Status s = writer.Sync(); !s.ok()) return s;
  storage::FileIdentity identity;
  if (Status s = writer.Commit(&identity); !s.ok()) return s;
  return writer.SyncFolder();
}

// The caller must hold save_mutex_: otherwise two changes could start from the same map and the
// later one would drop the other's. The file is written without mutex_, so logins and token checks
// go on reading the old map meanwhile.
Status Team::Store(const Account& account) {
  Accounts next;
  {
    locking::MutexLock lock(mutex_);
    next = accounts_;
  }
  next.insert_or_assign(account.username, account);
  if (Status s = Save(next); !s.ok()) return s;
  locking::MutexLock lock(mutex_);
  accounts_ = std::move(next);
  return Status::OK();
}

Status Team::Add(const Account& account, std::string_view password, Account* added) {
  if (Status s = CheckUsername(account.username); !s.ok()) return s;
  if (Status s = CheckDisplayName(account.display_name); !s.ok()) return s;
  if (Status s = CheckPassword(password); !s.ok()) return s;
  if (account.feishu_user_id.size() > 128) return Status::Invalid("the Feishu user id is too long");
  // Only these four fields are taken over from the caller's account; a hash, disabled flag or
  // valid_since set there is ignored.
  Account created;
  created.username = account.username;
  created.display_name = account.display_name;
  created.role = account.role;
  created.feishu_user_id = account.feishu_user_id;
  if (Status s = password::Hash(password, &created.password_hash); !s.ok()) return s;
  // Looking the name up and storing it happen under one hold of save_mutex_, so two calls cannot
  // both find the same name free. Hashing is done before, to keep that hold short.
  locking::MutexLock save(save_mutex_);
  if (account.username == settings_username_ || Find(account.username)) {
    return Status::Invalid("the user name " + account.username + " is taken");
  }
  if (Status s = Store(created); !s.ok()) return s;
  *added = WithoutHash(std::move(created));
  return Status::OK();
}

// A member of change that is not set leaves its field alone. Input is checked and the password
// hashed before save_mutex_ is taken; the account is copied after, so the copy includes every
// change already stored.
Status Team::Change(std::string_view username, const AccountChange& change, Account* changed) {
  if (username == settings_username_) {
    return Status::Invalid("the account of the login settings changes only with the settings");
  }
  if (change.display_name) {
    if (Status s = CheckDisplayName(*change.display_name); !s.ok()) return s;
  }
  if (change.feishu_user_id && change.feishu_user_id->size() > 128) {
    return Status::Invalid("the Feishu user id is too long");
  }
  std::string new_hash;
  if (change.password) {
    if (Status s = CheckPassword(*change.password); !s.ok()) return s;
    if (Status s = password::Hash(*change.password, &new_hash); !s.ok()) return s;
  }
  locking::MutexLock save(save_mutex_);
  Account account;
  if (Status s = CopyOf(username, &account); !s.ok()) return s;
  if (change.display_name) account.display_name = *change.display_name;
  if (change.role) account.role = *change.role;
  if (change.feishu_user_id) account.feishu_user_id = *change.feishu_user_id;
  // True only when an enabled account becomes disabled; disabling it again does not move
  // valid_since. Enabling it later does not bring old tokens back, since valid_since stays where
  // the disabling put it.
  const bool disabling = change.disabled && *change.disabled && !account.disabled;
  if (change.disabled) account.disabled = *change.disabled;
  if (change.password) account.password_hash = new_hash;
  // A changed role takes effect at once too: the token check reads it from here.
  if (disabling || change.password) account.valid_since = NextSecond(account);
  if (Status s = Store(account); !s.ok()) return s;
  *changed = WithoutHash(std::move(account));
  return Status::OK();
}

// Unlike Find, this keeps the password hash, which Store needs because it replaces the whole
// record.
Status Team::CopyOf(std::string_view username, Account* account) const {
  locking::MutexLock lock(mutex_);
  const auto found = accounts_.find(std::string(username));
  if (found == accounts_.end()) return Status::NotFound("no account " + std::string(username));
  *account = found->second;
  return Status::OK();
}

// A disabled or unknown account fails the same way as a wrong present password. Success raises
// valid_since, so tokens issued earlier stop working, the user's present one included, and a new
// login is needed.
Status Team::ChangeOwnPassword(std::string_view username, std::string_view current,
                               std::string_view replacement) {
  if (Status s = CheckPassword(replacement); !s.ok()) return s;
  std::int64_t ignored = 0;
  if (!Authenticate(username, current, &ignored)) {
    return Status::Invalid("the present password is wrong");
  }
  std::string new_hash;
  if (Status s = password::Hash(replacement, &new_hash); !s.ok()) return s;
  locking::MutexLock save(save_mutex_);
  Account account;
  if (Status s = CopyOf(username, &account); !s.ok()) return s;
  account.password_hash = std::move(new_hash);
  account.valid_since = NextSecond(account);
  return Store(account);
}

}  // namespace accounts
