// Running the programs for a long time, seen from outside: the health reply, the metrics on
// their own address, the listen address, the settings refused at start-up, and the daily
// backups with their restore.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/program.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Connection;
using testing_support::FreeLoopbackPort;
using testing_support::HttpResponse;
using testing_support::Program;

// The least every program here is started with; tests copy it and add their own settings. The
// password and the JWT secret are also the texts that must not turn up in the health reply, and
// the latter not in the metrics either.
const std::map<std::string, std::string> kAccount = {
    {"AUTH_USERNAME", "admin"}, {"AUTH_PASSWORD", "secret pass"}, {"JWT_SECRET", "k3y"}};
// Written as the front-end's page, so that a body equal to it proves that a path was left to the
// front-end.
const std::string kIndex = "<!doctype html><title>desk</title>\n";

// A file that cannot be opened reads as an empty string, so two missing files would compare equal.
// The backup test therefore compares the names in a folder before the contents.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Permission bits alone, without the file type. lstat looks at a link itself instead of its
// target, and a failed call leaves the zeroed struct, whose mode 0 matches none of the expected
// values.
mode_t ModeOf(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// A missing folder gives an empty set, since the error code overload does not throw. Names
// beginning with a dot are included, which the check for left-over partial copies relies on.
std::set<std::string> Names(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Whether something accepts connections on ip:port.
bool Accepts(const char* ip, int port) {
  // Close-on-exec keeps the descriptor from passing to a program that a test starts.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, ip, &address.sin_addr);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// For a listener on a port of its own, such as the metrics, which Program's Request does not
// reach.
HttpResponse GetFrom(int port, const std::string& target) {
  Connection connection(port, 10);
  connection.Send(testing_support::FormatRequest("GET", target, "", {}, "127.0.0.1", true));
  return connection.Read();
}

// Polls condition every 50 ms for at most limit.
template <typename Condition>
bool Eventually(Condition condition, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tried before the clock, so one that already holds returns at once whatever
  // the limit. A slow condition can overrun the limit, as the deadline is looked at only between
  // tries.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// Gives the whole value of the Authorization header, "Bearer " included. On a failed login it
// records the failure and returns an empty string, with which the caller's requests are then
// refused.
std::string Login(const Program& program) {
  HttpResponse login =
      program.Request("POST", "/api/login", R"({"username":"admin","password":"secret pass"})");
  EXPECT_EQ(login.status, 200) << login.body;
  if (login.status != 200) return "";
  return "Bearer " + std::string(boost::json::parse(login.body).at("token").as_string());
}

// The parameter is the name of the program to start.
class HealthTest : public ::testing::TestWithParam<std::string> {};

// No token in any program, GET and HEAD only, nothing secret; every other path outside /api/
// still gets the front-end's page.
TEST_P(HealthTest, AnswersWithoutATokenAndLeavesOtherPathsToTheFrontEnd) {
  const std::string& name = GetParam();
  auto program = Program::Start(name, kAccount);
  ASSERT_NE(program, nullptr);
  // The unnamed stream closes at the end of this statement, so the page is complete on disk before
  // the first request. It is written after the start, into the folder of the running program.
  std::ofstream(fs::path(program->workdir()) / "frontend" / "index.html") << kIndex;

  HttpResponse health = program->Request("GET", "/healthz");
  ASSERT_EQ(health.status, 200) << health.body;
  EXPECT_EQ(health.Header("Content-Type"), "application/json");
  EXPECT_EQ(health.Header("Cache-Control"), "no-store");
  const boost::json::object reply = boost::json::parse(health.body).as_object();
  EXPECT_EQ(reply.at("status"), "ok");
  EXPECT_TRUE(reply.at("problems").as_array().empty());
  EXPECT_FALSE(reply.at("version").as_string().empty());
  EXPECT_GE(reply.at("uptimeSeconds").as_int64(), 0);
  EXPECT_EQ(reply.at("stores").at("customers").at("readable"), true);
  EXPECT_GT(reply.at("disk").at("freeBytes").as_int64(), 0);
  // Only "server" keeps follow-ups and sends reminders. The other programs leave the store out and
  // give null for the reminders, which is different from the object with null members that
  // "server" gives before its first pass.
  if (name == "server") {
    EXPECT_EQ(reply.at("stores").at("followups").at("records"), 0);
    EXPECT_EQ(boost::json::serialize(reply.at("reminders")),
              R"({"lastPass":null,"outcome":null,"late":false})");
  } else {
    EXPECT_FALSE(reply.at("stores").as_object().contains("followups"));
    EXPECT_TRUE(reply.at("reminders").is_null());
  }
  // Looked for in the whole body, so the secrets may not appear under any member.
  EXPECT_EQ(health.body.find("k3y"), std::string::npos);
  EXPECT_EQ(health.body.find("secret"), std::string::npos);

  HttpResponse head =
      program->Raw("HEAD /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(program->Request("POST", "/healthz", "{}").status, 405);

  // Near misses of the path: only the exact "/healthz" is the health reply. "/metrics" is among
  // them because the main port does not serve it.
  for (const char* other : {"/", "/healthz/", "/healthzx", "/metrics", "/healthz.json"}) {
    HttpResponse page = program->Request("GET", other);
    EXPECT_EQ(page.status, 200) << other;
    EXPECT_EQ(page.body, kIndex) << other;
  }
}

// Runs the test once for each of the three programs.
INSTANTIATE_TEST_SUITE_P(Programs, HealthTest,
                         ::testing::Values("server", "server-login", "server-basic"),
                         testing_support::ProgramTestName());

TEST(HealthFailureTest, AnUnreadableStoreAnswers503AndSaysWhich) {
  auto program = Program::Start("server", kAccount);
  ASSERT_NE(program, nullptr);
  const fs::path data = fs::path(program->workdir()) / "data";
  fs::create_directories(data);
  // Valid JSON whose record is not a valid follow-up, written while the program already runs. The
  // reply has to notice it all the same, and the customers' store has to stay readable beside it.
  std::ofstream(data / "followups.json") << R"([{"id": 7}])";
  HttpResponse health = program->Request("GET", "/healthz");
  EXPECT_EQ(health.status, 503);
  const boost::json::value reply = boost::json::parse(health.body);
  EXPECT_EQ(reply.at("status"), "failing");
  EXPECT_EQ(boost::json::serialize(reply.at("problems")), R"(["store followups unreadable"])");
  EXPECT_EQ(reply.at("stores").at("followups").at("readable"), false);
  EXPECT_EQ(reply.at("stores").at("customers").at("readable"), true);
}

// The metrics listener answers /metrics alone, counts requests by route and status (the token
// check's refusals included), and is off unless set.
TEST(MetricsTest, ServedOnTheirOwnAddressWithRequestsByRouteAndStatus) {
  // Chosen before the start, since the setting needs a number and the test has to know where to
  // ask.
  const int metrics_port = FreeLoopbackPort();
  std::map<std::string, std::string> env = kAccount;
  env["METRICS_ADDRESS"] = "127.0.0.1:" + std::to_string(metrics_port);
  auto program = Program::Start("server", env);
  ASSERT_NE(program, nullptr);
  const std::string token = Login(*program);
  // The requests from the login down to here fix the numbers expected below: one login, two lists,
  // one creation and one refusal. That makes four for the customers' route in the duration
  // histogram, and the creation is the one save.
  EXPECT_EQ(program->Request("GET", "/api/customers", "", {{"Authorization", token}}).status, 200);
  EXPECT_EQ(program->Request("GET", "/api/customers", "", {{"Authorization", token}}).status, 200);
  EXPECT_EQ(program
                ->Request("POST", "/api/customers", R"({"customerName":"Acme"})",
                          {{"Authorization", token}})
                .status,
            201);
  EXPECT_EQ(program->Request("GET", "/api/customers").status, 401);

  HttpResponse scraped = GetFrom(metrics_port, "/metrics");
  ASSERT_EQ(scraped.status, 200) << scraped.reason;
  EXPECT_EQ(scraped.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  // Each text ends with the line break, so a count is matched whole: "2" would otherwise also be
  // found in "20".
  for (const char* line : {
           "# TYPE salesdesk_http_requests_total counter\n",
           "salesdesk_http_requests_total{route=\"/api/login\",code=\"200\"} 1\n",
           "salesdesk_http_requests_total{route=\"/api/customers\",code=\"200\"} 2\n",
           "salesdesk_http_requests_total{route=\"/api/customers\",code=\"201\"} 1\n",
           "salesdesk_http_requests_total{route=\"/api/customers\",code=\"401\"} 1\n",
           "# TYPE salesdesk_http_request_duration_seconds histogram\n",
           "salesdesk_http_request_duration_seconds_count{route=\"/api/customers\"} 4\n",
           "salesdesk_store_records{store=\"customers\"} 1\n",
           "salesdesk_store_records{store=\"followups\"} 0\n",
           "salesdesk_store_save_duration_seconds_count 1\n",
           "salesdesk_imports_total 0\n",
           "salesdesk_reminder_cards_total{outcome=\"sent\"} 0\n",
       }) {
    EXPECT_NE(scraped.body.find(line), std::string::npos) << line << "\nin\n" << scraped.body;
  }
  EXPECT_EQ(scraped.body.find("k3y"), std::string::npos);
  // The metrics port must not become a second way to the API or the front-end.
  EXPECT_EQ(GetFrom(metrics_port, "/").status, 404);
  EXPECT_EQ(GetFrom(metrics_port, "/api/customers").status, 404);

  // With the setting absent there is no port to try, so the missing line in the log has to show
  // that no listener was started.
  auto without = Program::Start("server", kAccount);
  ASSERT_NE(without, nullptr);
  EXPECT_EQ(without->Stderr().find("Metrics on"), std::string::npos);
}

// LISTEN_ADDRESS binds that address alone: another loopback address of the machine, reached
// when the program listens on every address, is then refused.
TEST(ListenAddressTest, BindsTheAddressGivenAlone) {
  auto everywhere = Program::Start("server", kAccount);
  ASSERT_NE(everywhere, nullptr);
  EXPECT_TRUE(Accepts("127.0.0.2", everywhere->port()));

  std::map<std::string, std::string> env = kAccount;
  env["LISTEN_ADDRESS"] = "127.0.0.1";
  auto program = Program::Start("server", env);
  ASSERT_NE(program, nullptr);
  EXPECT_EQ(program->Request("GET", "/healthz").status, 200);
  EXPECT_FALSE(Accepts("127.0.0.2", program->port()));
  EXPECT_NE(program->Stderr().find(
                "Server starting on 127.0.0.1:" + std::to_string(program->port()) + "\n"),
            std::string::npos)
      << program->Stderr();
}

// The login's brake keys on the client: with TRUSTED_PROXY the one the proxy names in
// X-Forwarded-For, so that one client's failures do not hold back another behind the same proxy;
// without it the peer, whatever the header says.
TEST(TrustedProxyTest, TheLoginBrakeSeesTheClientTheProxyNames) {
  for (const bool trusted : {true, false}) {
    // A new program in each round, so that the failures counted in one do not carry over to the
    // other.
    std::map<std::string, std::string> env = kAccount;
    if (trusted) env["TRUSTED_PROXY"] = "127.0.0.1";
    auto program = Program::Start("server-login", env);
    ASSERT_NE(program, nullptr);
    // The header holds two addresses, and the first is the same for every client. A program that
    // took the first would see a single client and also hold back the second one in the trusted
    // round. Name and password go into the JSON unescaped, so they must not contain quotes or
    // backslashes.
    auto login = [&](const std::string& client, const std::string& name,
                     const std::string& password) {
      return program->Request("POST", "/api/login",
                              R"({"username":")" + name + R"(","password":")" + password + R"("})",
                              {{"X-Forwarded-For", "6.6.6.6, " + client}});
    };
    // More failures than a client address gets free, each under a name of its own.
    for (int i = 0; i < 21; ++i) {
      // A new name each time, so that no single account gathers the failures and only the address
      // can set off the brake.
      EXPECT_EQ(login("203.0.113.5", "guess" + std::to_string(i), "x").status, 401);
    }
    // The right password is refused as well. Retry-After is what tells a braked login from a wrong
    // password, as both answer 401.
    HttpResponse braked = login("203.0.113.5", "admin", "secret pass");
    EXPECT_EQ(braked.status, 401);
    EXPECT_TRUE(braked.HasHeader("Retry-After"));
    // With the proxy trusted this is a client without failures and gets in. Otherwise both
    // requests come from the same loopback peer, so the brake holds here too.
    HttpResponse other = login("198.51.100.7", "admin", "secret pass");
    EXPECT_EQ(other.status, trusted ? 200 : 401) << "trusted: " << trusted;
    EXPECT_EQ(other.HasHeader("Retry-After"), !trusted) << "trusted: " << trusted;
  }
}

// One setting that has to be refused, and the message that goes with it. The name becomes part of
// the test's name.
struct RefusalCase {
  std::string name;
  std::string program;
  std::map<std::string, std::string> settings;
  std::string line;  // the last line of standard error, after its time stamp
};
// gtest finds this function by the type of its argument and uses it for its output; otherwise it
// would print the raw bytes of the struct.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class StartUpRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

// A setting that cannot work stops the program at once, with a line naming it and never its
// value.
TEST_P(StartUpRefusalTest, NamesTheSettingAndNotItsValue) {
  const RefusalCase& c = GetParam();
  std::map<std::string, std::string> env = kAccount;
  // Port 0 leaves the choice to the system, so a port already in use cannot be what stops the
  // program. It is set before the case's own settings, which may replace it.
  env["PORT"] = "0";
  for (const auto& [name, value] : c.settings) env[name] = value;
  testing_support::Finished finished = testing_support::RunToExit(c.program, env, "");
  EXPECT_EQ(finished.exit_status, 1) << finished.stderr_text;
  // Compares the end of the output, so the message has to be the last line and complete. The
  // leading space is the one after the time stamp.
  EXPECT_TRUE(finished.stderr_text.ends_with(" " + c.line + "\n")) << finished.stderr_text;
  for (const auto& [name, value] : c.settings) {
    // Only the webhook's address is a secret. Other messages do quote a part of the value, as
    // "proxy.example is not an IP address" does, to show which entry is wrong.
    if (name == "FEISHU_WEBHOOK_URL") {
      EXPECT_EQ(finished.stderr_text.find(value), std::string::npos) << finished.stderr_text;
    }
  }
}

// Each row spoils a single setting, so the line expected can have no other cause. The function at
// the end names the tests; gtest accepts only letters, digits and underscores there, and no name
// twice.
INSTANTIATE_TEST_SUITE_P(
    Settings, StartUpRefusalTest,
    ::testing::Values(
        RefusalCase{"ReadmePlaceholderWebhook",
                    "server",
                    {{"FEISHU_WEBHOOK_URL", "https://open.feishu.cn/open-apis/bot/v2/hook/\u2026"}},
                    "FEISHU_WEBHOOK_URL still holds a placeholder: set the group robot's own "
                    "address, or leave it unset"},
        RefusalCase{"PlainHttpWebhook",
                    "server",
                    {{"FEISHU_WEBHOOK_URL", "http://open.feishu.cn/open-apis/bot/v2/hook/s3cr3t"}},
                    "FEISHU_WEBHOOK_URL must be an https:// address (http:// only for a loopback "
                    "host): the robot's address carries its credential"},
        RefusalCase{"TrustedProxyThatIsNoAddress",
                    "server-login",
                    {{"TRUSTED_PROXY", "127.0.0.1 proxy.example"}},
                    "TRUSTED_PROXY: proxy.example is not an IP address"},
        RefusalCase{"BackupDaysThatIsNoNumber",
                    "server-login",
                    {{"BACKUP_DAYS", "7d"}},
                    "BACKUP_DAYS must be a whole number of days from 0 to 3650"},
        RefusalCase{"MetricsAddressWithoutPort",
                    "server",
                    {{"METRICS_ADDRESS", "127.0.0.1"}},
                    "listen tcp: address 127.0.0.1: missing port in address"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

// A program without reminders does not read the webhook setting at all.
TEST(StartUpRefusalTest, ProgramsWithoutRemindersIgnoreTheWebhook) {
  std::map<std::string, std::string> env = kAccount;
  // A placeholder of the kind "server" refuses above; here the program has to start and answer.
  env["FEISHU_WEBHOOK_URL"] = "https://open.feishu.cn/open-apis/bot/v2/hook/...";
  auto program = Program::Start("server-login", env);
  ASSERT_NE(program, nullptr);
  EXPECT_EQ(program->Request("GET", "/healthz").status, 200);
}

// A folder of this test's own, so that the data outlive one program.
class Workdir {
 public:
  // mkdtemp replaces the X's in the string itself, so the pattern holds the real name afterwards.
  // On failure the path stays empty, which each test checks before using it.
  Workdir() {
    std::string pattern = (fs::temp_directory_path() / "operations-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data()) != nullptr ? pattern : "";
  }
  // The error code overload keeps the destructor from throwing. Tests declare the folder before
  // their programs, so it is destroyed after them.
  ~Workdir() {
    std::error_code error;
    if (!path_.empty()) fs::remove_all(path_, error);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The day's copy is made at start when there are data, private, equal to the data files, and the
// oldest copies beyond BACKUP_DAYS go; the README's restore command brings the records back.
TEST(BackupTest, DailyCopyIsPrivateWholeAndRestoredByOneCommand) {
  Workdir workdir;
  ASSERT_FALSE(workdir.path().empty());
  const fs::path data = workdir.path() / "data";
  const fs::path backups = data / "backups";
  {
    // The block lets go of the first program before a second one works on the same folder.
    auto first = Program::Start("server", kAccount, workdir.path());
    ASSERT_NE(first, nullptr);
    const std::string token = Login(*first);
    ASSERT_EQ(first
                  ->Request("POST", "/api/customers", R"({"customerName":"kept"})",
                            {{"Authorization", token}})
                  .status,
              201);
    EXPECT_FALSE(fs::exists(backups));  // nothing was there to keep at its start
  }
  // Three dated copies, a folder whose name is no date, and a partial copy left behind. With
  // BACKUP_DAYS at 2, the new copy and 2000-01-03 are to stay, the two older ones and the partial
  // one to go, and "keep-me" is not the program's to delete.
  for (const char* old :
       {"2000-01-01", "2000-01-02", "2000-01-03", "keep-me", ".2000-01-04.partial-Ab12Cd"}) {
    fs::create_directories(backups / old);
  }
  std::map<std::string, std::string> env = kAccount;
  env["BACKUP_DAYS"] = "2";
  std::string day;
  {
    auto second = Program::Start("server", env, workdir.path());
    ASSERT_NE(second, nullptr);
    // The line comes once the copy is in place and the old ones are gone.
    const std::string made = "Backup made: ./data/backups/";
    ASSERT_TRUE(Eventually([&] { return second->Stderr().find(made) != std::string::npos; },
                           std::chrono::seconds(10)))
        << second->Stderr();
    const std::string log = second->Stderr();
    // The ten characters of a date such as 2000-01-03. Taken from the log and not from this test's
    // clock, so a run across midnight still looks in the right folder.
    day = log.substr(log.find(made) + made.size(), 10);
    EXPECT_EQ(Names(backups), (std::set<std::string>{"2000-01-03", day, "keep-me"}));
    // No follow-up was ever made, so there is no file for them, and the backups folder is not
    // copied into itself.
    EXPECT_EQ(Names(backups / day), (std::set<std::string>{"customers.json", "history"}));
    EXPECT_EQ(ReadFile(backups / day / "customers.json"), ReadFile(data / "customers.json"));
    EXPECT_EQ(ModeOf(backups / day), 0700u);
    EXPECT_EQ(ModeOf(backups / day / "customers.json"), 0600u);
    EXPECT_EQ(ModeOf(backups / day / "history"), 0700u);
    // The same names first, then each segment's contents and mode. All this comes before the next
    // write, after which the data would rightly differ from the copy.
    EXPECT_EQ(Names(backups / day / "history"), Names(data / "history"));
    for (const std::string& segment : Names(data / "history")) {
      EXPECT_EQ(ReadFile(backups / day / "history" / segment),
                ReadFile(data / "history" / segment));
      EXPECT_EQ(ModeOf(backups / day / "history" / segment), 0600u);
    }
    // A change after the copy, which the restore undoes.
    const std::string token = Login(*second);
    ASSERT_EQ(second
                  ->Request("POST", "/api/customers", R"({"customerName":"later"})",
                            {{"Authorization", token}})
                  .status,
              201);
  }
  // The "/." copies what is in the folder, not the folder itself, over the data files, and "-a"
  // keeps their modes. This comes after the block, so that the second program is gone before its
  // files are replaced.
  const std::string restore =
      "cd '" + workdir.path().string() + "' && cp -a data/backups/" + day + "/. data/";
  ASSERT_EQ(std::system(restore.c_str()), 0);
  auto restored = Program::Start("server", kAccount, workdir.path());
  ASSERT_NE(restored, nullptr);
  const std::string token = Login(*restored);
  HttpResponse listed = restored->Request("GET", "/api/customers", "", {{"Authorization", token}});
  // The quotes make these whole JSON strings, so a longer text that merely contains the word does
  // not count.
  EXPECT_NE(listed.body.find("\"kept\""), std::string::npos) << listed.body;
  EXPECT_EQ(listed.body.find("\"later\""), std::string::npos) << listed.body;
}

TEST(BackupTest, NoneWithZeroDays) {
  Workdir workdir;
  ASSERT_FALSE(workdir.path().empty());
  fs::create_directories(workdir.path() / "data");
  // A data file is there before the start, so a missing backup cannot be put down to there being
  // nothing to copy, as in the first start of the test above.
  std::ofstream(workdir.path() / "data" / "customers.json") << "[]";
  std::map<std::string, std::string> env = kAccount;
  env["BACKUP_DAYS"] = "0";
  auto program = Program::Start("server-login", env, workdir.path());
  ASSERT_NE(program, nullptr);
  EXPECT_EQ(program->Request("GET", "/healthz").status, 200);
  EXPECT_FALSE(fs::exists(workdir.path() / "data" / "backups"));
}

}  // namespace
