// Team accounts through server and server-login: roles, sessions that end when an account is
// disabled or its password changes, forged and stale tokens, and the accounts file.

#include <gtest/gtest.h>
#include <openssl/hmac.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>

#include "tests/support/program.h"

namespace {

using testing_support::HttpResponse;
using testing_support::Program;

// Each program these tests start gets this same map, so JWT_SECRET has to equal the default key of
// Sign, and a token from before a restart still verifies after it. PORT is left out on purpose,
// which makes Program::Start pick a free one.
const std::map<std::string, std::string> kAccount = {
    {"AUTH_USERNAME", "admin"}, {"AUTH_PASSWORD", "admin pass"}, {"JWT_SECRET", "team-key"}};

// Encodes without '=' padding, as the parts of a JWT need. Bytes are shifted into bits and taken
// out six at a time from the top. For "a" (0x61, 01100001) the loop emits 011000 = 24, 'Y', and
// keeps 01; the last step widens that to 010000 = 16, 'Q', giving "YQ".
std::string Base64URL(std::string_view bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Bits already emitted are never cleared; they drift up and fall off the unsigned value, and the
  // mask hides them. At most 12 low bits, counted by pending, still matter.
  unsigned bits = 0;
  int pending = 0;
  for (unsigned char c : bytes) {
    bits = (bits << 8) | c;
    pending += 8;
    while (pending >= 6) {
      pending -= 6;
      out.push_back(alphabet[(bits >> pending) & 0x3F]);
    }
  }
  // Two or four bits can be left over; zeros fill them up on the right to a full character.
  if (pending > 0) out.push_back(alphabet[(bits << (6 - pending)) & 0x3F]);
  return out;
}

// An HS256 token of claims under key, as anyone holding the key could make it.
std::string Sign(const std::string& claims, const std::string& key = "team-key") {
  // The signature covers the two encoded parts with the dot between them, not the raw JSON, so
  // text must be final before the HMAC is taken.
  std::string text = Base64URL(R"({"alg":"HS256","typ":"JWT"})") + "." + Base64URL(claims);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest, &length);
  // The raw digest bytes are encoded, not a hex form. The length is passed explicitly because a
  // digest may contain zero bytes. The 32 bytes of SHA-256 become 43 characters.
  return text + "." + Base64URL(std::string_view(reinterpret_cast<char*>(digest), length));
}

// gtest builds a new fixture for each test, so each one has its own process and working folder and
// starts with just the accounts admin and ann. Destroying program_ also checks that the process
// stops properly, unless the test signalled it.
class TeamTest : public testing::TestWithParam<const char*> {
 protected:
  // A failed assertion here makes gtest skip the test body, so the tests may rely on program_ and
  // on ann's account. Ann has to be created before she can log in, and she gets no role, which
  // leaves her a member.
  void SetUp() override {
    ASSERT_TRUE(program_);
    admin_ = LogIn("admin", "admin pass");
    ASSERT_EQ(Call(admin_, "POST", "/api/team",
                   R"({"username":"ann","displayName":"Ann","password":"ann password",)"
                   R"("feishuUserId":"ou_ann"})")
                  .status,
              201);
    ann_ = LogIn("ann", "ann password");
  }

  // Returns a value, so it cannot use ASSERT: a failed login is recorded and gives an empty token,
  // and the test goes on. Called with its result unused, it serves as a check that the password
  // works.
  std::string LogIn(const std::string& name, const std::string& password) {
    HttpResponse r = program_->Request(
        "POST", "/api/login",
        boost::json::serialize(boost::json::object{{"username", name}, {"password", password}}));
    EXPECT_EQ(r.status, 200) << name << ": " << r.body;
    if (r.status != 200) return "";
    return std::string(boost::json::parse(r.body).at("token").as_string());
  }

  // Each call opens a new connection, so nothing but the token carries a session from one call to
  // the next.
  HttpResponse Call(const std::string& token, const std::string& method, const std::string& path,
                    const std::string& body = "") {
    return program_->Request(method, path, body, {{"Authorization", "Bearer " + token}});
  }

  // Expects the same status and text whatever the reason for the refusal, so a caller of the API
  // cannot tell a forged token from an ended one.
  void ExpectTokenRefused(const std::string& token) {
    HttpResponse r = Call(token, "GET", "/api/customers");
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, "无效或过期的Token\n");
  }
  void ExpectTokenGood(const std::string& token) {
    EXPECT_EQ(Call(token, "GET", "/api/customers").status, 200);
  }

  // Runs while the fixture is constructed, where GetParam() is already valid. Start gives null on
  // failure, which SetUp checks before anything uses the pointer.
  std::unique_ptr<Program> program_ = Program::Start(GetParam(), kAccount);
  std::string admin_;
  std::string ann_;
};

INSTANTIATE_TEST_SUITE_P(Programs, TeamTest, testing::Values("server", "server-login"),
                         testing_support::ProgramTestName());

TEST_P(TeamTest, MembersManageNothingAndAdministratorsManageTheTeam) {
  HttpResponse me = Call(ann_, "GET", "/api/me");
  EXPECT_EQ(me.body, R"({"username":"ann","displayName":"Ann","role":"member","disabled":false,)"
                     R"("fromSettings":false,"feishuUserId":"ou_ann"})"
                     "\n");
  struct Case {
    const char* method;
    const char* path;
    const char* body;
  };
  // The role is judged before the request itself: the last case gives a member 403, while the same
  // request from admin gives 400 at the end of this test.
  for (const Case& c : {Case{"POST", "/api/team", R"({"username":"eve","password":"12345678"})"},
                        Case{"PUT", "/api/team/ann", R"({"role":"administrator"})"},
                        Case{"PUT", "/api/team/admin", R"({"disabled":true})"}}) {
    HttpResponse r = Call(ann_, c.method, c.path, c.body);
    EXPECT_EQ(r.status, 403) << c.method << " " << c.path;
    EXPECT_EQ(r.body, "Only an administrator may manage the team\n");
  }
  // Members see their colleagues' names, not their Feishu ids.
  HttpResponse list = Call(ann_, "GET", "/api/team");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body.find("ou_ann"), std::string::npos) << list.body;
  EXPECT_NE(list.body.find(R"("username":"ann")"), std::string::npos) << list.body;

  // Promoted, ann may manage from her next request on, with the token she has.
  ASSERT_EQ(Call(admin_, "PUT", "/api/team/ann", R"({"role":"administrator"})").status, 200);
  // Without a displayName the user name stands in for it, and without a Feishu id the reply leaves
  // that member out.
  HttpResponse added =
      Call(ann_, "POST", "/api/team", R"({"username":"bob","password":"bob password"})");
  EXPECT_EQ(added.status, 201) << added.body;
  EXPECT_EQ(added.body, R"({"username":"bob","displayName":"bob","role":"member","disabled":false,)"
                        R"("fromSettings":false})"
                        "\n");

  // Refusals in words.
  EXPECT_EQ(Call(admin_, "POST", "/api/team", R"({"username":"bob","password":"12345678"})").body,
            "Invalid account: the user name bob is taken\n");
  // The settings account shares one set of names with the team accounts. The password has exactly
  // 8 bytes, the least allowed, so the name is the sole ground for refusal.
  EXPECT_EQ(Call(admin_, "POST", "/api/team", R"({"username":"admin","password":"12345678"})").body,
            "Invalid account: the user name admin is taken\n");
  EXPECT_EQ(Call(admin_, "POST", "/api/team", R"({"username":"cid","password":"short"})").body,
            "Invalid account: the password is shorter than 8 bytes\n");
  EXPECT_EQ(Call(admin_, "PUT", "/api/team/nobody", R"({"disabled":true})").status, 404);
  EXPECT_EQ(Call(admin_, "PUT", "/api/team/ann", R"({"role":"owner"})").body,
            "Invalid request body\n");
  // Even an administrator cannot disable the settings account.
  EXPECT_EQ(Call(admin_, "PUT", "/api/team/admin", R"({"disabled":true})").status, 400);
}

TEST_P(TeamTest, DisablingOrANewPasswordEndsSessionsFromTheNextRequestOn) {
  ExpectTokenGood(ann_);
  ASSERT_EQ(Call(admin_, "PUT", "/api/team/ann", R"({"disabled":true})").status, 200);
  ExpectTokenRefused(ann_);
  // Sent directly, since LogIn would record the expected 401 as a failure.
  EXPECT_EQ(
      program_->Request("POST", "/api/login", R"({"username":"ann","password":"ann password"})")
          .status,
      401);
  // Enabled again, the sessions from before stay ended; a new login works.
  ASSERT_EQ(Call(admin_, "PUT", "/api/team/ann", R"({"disabled":false})").status, 200);
  ExpectTokenRefused(ann_);
  // This login follows the change at once, so its token must be good even when both fall within
  // the same second.
  std::string fresh = LogIn("ann", "ann password");
  ExpectTokenGood(fresh);

  // An administrator resets the password.
  ASSERT_EQ(Call(admin_, "PUT", "/api/team/ann", R"({"password":"reset password"})").status, 200);
  ExpectTokenRefused(fresh);
  fresh = LogIn("ann", "reset password");
  ExpectTokenGood(fresh);

  // Ann changes it herself: the reply's token is good, every earlier one is not.
  HttpResponse wrong = Call(fresh, "PUT", "/api/me/password",
                            R"({"currentPassword":"guess","newPassword":"my own password"})");
  // A wrong present password is a 400 and does not end the session: the next call still uses
  // fresh.
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.body, "Invalid account: the present password is wrong\n");
  HttpResponse changed =
      Call(fresh, "PUT", "/api/me/password",
           R"({"currentPassword":"reset password","newPassword":"my own password"})");
  ASSERT_EQ(changed.status, 200) << changed.body;
  ExpectTokenRefused(fresh);
  ExpectTokenGood(std::string(boost::json::parse(changed.body).at("token").as_string()));
  LogIn("ann", "my own password");

  // The settings account's password is its setting, and its sessions go on.
  EXPECT_EQ(Call(admin_, "PUT", "/api/me/password",
                 R"({"currentPassword":"admin pass","newPassword":"another one"})")
                .status,
            403);
  ExpectTokenGood(admin_);
}

TEST_P(TeamTest, ForgedAndStaleTokensAreRefused) {
  const long long now = std::time(nullptr);
  // An hour ahead, so that no token below can be refused for having expired.
  const std::string expiry = std::to_string(now + 3600);
  // Under another key; a team name without its issue time; an issue time before ann's account
  // was last made valid (disabled below); a team token naming a name no account has.
  ExpectTokenRefused(
      Sign(R"({"exp":)" + expiry + R"(,"iat":)" + std::to_string(now) + R"(,"username":"ann"})",
           "another key"));
  ExpectTokenRefused(Sign(R"({"exp":)" + expiry + R"(,"username":"ann"})"));
  ExpectTokenRefused(
      Sign(R"({"exp":)" + expiry + R"(,"iat":)" + std::to_string(now) + R"(,"username":"zed"})"));
  // A token whose payload was swapped for another name keeps the old signature.
  const std::string forged_payload = ann_.substr(0, ann_.find('.') + 1) +
                                     Base64URL(R"({"exp":)" + expiry + R"(,"iat":)" +
                                               std::to_string(now) + R"(,"username":"admin"})") +
                                     ann_.substr(ann_.rfind('.'));
  // The header and signature are ann's, and the new payload has a good expiry and an existing
  // name, so the signature alone can give it away.
  ExpectTokenRefused(forged_payload);

  ASSERT_EQ(Call(admin_, "PUT", "/api/team/ann", R"({"disabled":true})").status, 200);
  ASSERT_EQ(Call(admin_, "PUT", "/api/team/ann", R"({"disabled":false})").status, 200);
  // now was read before both changes, so this token must be refused even if everything happened in
  // one second. The next one differs just in an issue time two seconds later and is accepted.
  ExpectTokenRefused(
      Sign(R"({"exp":)" + expiry + R"(,"iat":)" + std::to_string(now) + R"(,"username":"ann"})"));
  ExpectTokenGood(Sign(R"({"exp":)" + expiry + R"(,"iat":)" + std::to_string(now + 2) +
                       R"(,"username":"ann"})"));
  // The settings account's tokens are as they always were: no issue time needed.
  ExpectTokenGood(Sign(R"({"exp":)" + expiry + R"(,"username":"admin"})"));
}

TEST_P(TeamTest, AccountsAndEndedSessionsOutliveARestart) {
  ASSERT_EQ(Call(admin_, "PUT", "/api/team/ann", R"({"password":"after restart"})").status, 200);
  const std::string workdir = program_->workdir();
  const std::filesystem::path file = std::filesystem::path(workdir) / "data" / "accounts.json";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  // After Kill the destructor no longer checks how the process ended, so Wait does: 0 means it
  // handled SIGTERM and exited, where dying of the signal would give -15.
  program_->Kill(SIGTERM);
  EXPECT_EQ(program_->Wait(), 0);

  // The folder belongs to the first Program, whose destructor removes it, so that object must
  // outlive the second process.
  std::unique_ptr<Program> again = Program::Start(GetParam(), kAccount, workdir);
  ASSERT_TRUE(again);
  // The helpers talk to program_, so the new process has to take its place.
  std::swap(program_, again);
  ExpectTokenRefused(ann_);
  LogIn("ann", "after restart");
  ExpectTokenGood(admin_);
  // Swapped back so that again, destroyed first, stops the second process while its folder still
  // exists; the fixture then removes the folder.
  std::swap(program_, again);
}

TEST_P(TeamTest, RecordsAreTheirMakersAndAdministratorsReassignThemInBulk) {
  // name goes into the JSON unescaped, so it must hold no quotes or backslashes.
  auto create = [&](const std::string& token, const std::string& name) {
    HttpResponse r = Call(token, "POST", "/api/customers",
                          R"({"customerName":")" + name + R"(","description":")" + name + R"("})");
    EXPECT_EQ(r.status, 201) << r.body;
    return boost::json::parse(r.body).as_object();
  };
  // The settings account's records are as they were: no owner member at all.
  const boost::json::object plain = create(admin_, "Plain");
  EXPECT_FALSE(plain.contains("owner"));
  const boost::json::object mine = create(ann_, "Mine");
  EXPECT_EQ(mine.at("owner").as_string(), "ann");
  const boost::json::object other = create(ann_, "Other");
  std::string file;
  {
    // Read while the program runs, so each record must be on disk by the time its 201 arrives.
    std::ifstream in(std::filesystem::path(program_->workdir()) / "data" / "customers.json");
    file.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Written for the two owned records only, each after every other member.
  std::size_t owners = 0;
  for (std::size_t at = file.find(R"("owner": "ann")"); at != std::string::npos;
       at = file.find(R"("owner": "ann")", at + 1)) {
    ++owners;
    // The text searched for is 14 characters long, so at + 14 is just past it. The next character
    // other than a space or newline must close the record; a comma would mean another member
    // follows.
    EXPECT_EQ(file.compare(file.find_first_not_of(" \n", at + 14), 1, "}"), 0) << file;
  }
  EXPECT_EQ(owners, 2U) << file;
  // The first owner key of any value must be ann's, which catches an empty owner written for a
  // record before hers.
  EXPECT_EQ(file.find(R"("owner")"), file.find(R"("owner": "ann")")) << file;

  // The unknown id shows that reassigning skips ids it does not find: three are sent and the reply
  // counts 2.
  const std::string ids = "[\"" + std::string(mine.at("id").as_string()) + "\",\"" +
                          std::string(other.at("id").as_string()) + "\",\"no-such-id\"]";
  HttpResponse refused =
      Call(ann_, "POST", "/api/customers/reassign", R"({"ids":)" + ids + R"(,"owner":"admin"})");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "Only an administrator may reassign records\n");
  EXPECT_EQ(
      Call(admin_, "POST", "/api/customers/reassign", R"({"ids":)" + ids + R"(,"owner":"zed"})")
          .body,
      "Unknown owner: zed\n");
  HttpResponse moved =
      Call(admin_, "POST", "/api/customers/reassign", R"({"ids":)" + ids + R"(,"owner":"admin"})");
  EXPECT_EQ(moved.status, 200);
  EXPECT_EQ(moved.body, "{\"reassigned\":2}\n");
  HttpResponse got = Call(ann_, "GET", "/api/customers/" + std::string(mine.at("id").as_string()));
  EXPECT_EQ(boost::json::parse(got.body).at("owner").as_string(), "admin");
  // Nobody's again: the member is gone from the record.
  ASSERT_EQ(Call(admin_, "POST", "/api/customers/reassign", R"({"ids":)" + ids + R"(,"owner":""})")
                .status,
            200);
  got = Call(ann_, "GET", "/api/customers/" + std::string(mine.at("id").as_string()));
  EXPECT_FALSE(boost::json::parse(got.body).as_object().contains("owner")) << got.body;

  // Follow-ups are tested against server alone; for server-login the test ends here as passed.
  if (std::string(GetParam()) != "server") return;
  HttpResponse follow_up =
      Call(ann_, "POST", "/api/followups",
           R"({"customerName":"Mine","followUpTime":"2030-01-01T10:00:00+08:00"})");
  ASSERT_EQ(follow_up.status, 201) << follow_up.body;
  const boost::json::object created = boost::json::parse(follow_up.body).as_object();
  // The customer named has no owner by now, so the follow-up's owner comes from who made it.
  EXPECT_EQ(created.at("owner").as_string(), "ann");
  HttpResponse handed =
      Call(admin_, "POST", "/api/followups/reassign",
           R"({"ids":[")" + std::string(created.at("id").as_string()) + R"("],"owner":"admin"})");
  EXPECT_EQ(handed.body, "{\"reassigned\":1}\n");
}

}  // namespace
