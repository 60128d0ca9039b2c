// The reminder loop of server seen from outside: follow-ups made through the API, a loopback
// stand-in for the group robot, and the first real tick a minute after start.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/notify/webhook_test_server.h"
#include "tests/support/program.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using testing_support::HttpResponse;
using testing_support::Program;
using webhook_testing::Answer;
using webhook_testing::Reply;
using webhook_testing::SeenRequest;
using webhook_testing::WebhookServer;

// The stand-in robot with the real one's rules, on a server of its own.
struct StandInRobotServer {
  webhook_testing::StandInRobot rules;
  WebhookServer server{[this](const SeenRequest& request) { return rules.Take(request); }};
};
using webhook_testing::StandInRobot;

// The user name and password must match the literals in the login body that LoggedInServer sends.
// Each call gives a fresh map, so a test can add settings for one server only.
std::map<std::string, std::string> Account() {
  return {{"AUTH_USERNAME", "admin"}, {"AUTH_PASSWORD", "pass word"}, {"JWT_SECRET", "k3y"}};
}

// Polls condition every 50 ms for at most limit.
template <typename Condition>
bool Eventually(Condition condition, seconds limit) {
  // The deadline is looked at only after a failed check, so the condition runs at least once even
  // with a zero limit, and a slow condition can overrun the limit.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// A running server with a logged-in client.
class LoggedInServer {
 public:
  explicit LoggedInServer(std::map<std::string, std::string> env, const std::string& workdir = "")
      : program_(Program::Start("server", std::move(env), workdir)) {
    if (!program_) return;
    HttpResponse login =
        program_->Request("POST", "/api/login", R"({"username":"admin","password":"pass word"})");
    EXPECT_EQ(login.status, 200) << login.body;
    if (login.status == 200) token_ = boost::json::parse(login.body).at("token").as_string();
  }

  bool running() const { return program_ != nullptr && !token_.empty(); }
  const Program& program() const { return *program_; }
  Program& program() { return *program_; }

  // A request with the login's token.
  HttpResponse Call(const std::string& method, const std::string& target,
                    const std::string& body = "") const {
    return program_->Request(method, target, body, {{"Authorization", "Bearer " + token_}});
  }

  // Changes a follow-up through the API; change is the body's JSON object.
  void UpdateFollowUp(const std::string& id, const std::string& change) const {
    HttpResponse updated = Call("PUT", "/api/followups/" + id, change);
    EXPECT_EQ(updated.status, 200) << updated.body;
  }

  // Creates a follow-up through the API and gives its identifier.
  std::string CreateFollowUp(const std::string& json_name, const std::string& time) const {
    // The name is pasted in unquoted, so json_name must be a complete JSON string with its own
    // quotes and escapes, while time gets its quotes here.
    HttpResponse created =
        program_->Request("POST", "/api/followups",
                          R"({"customerName":)" + json_name + R"(,"followUpTime":")" + time + "\"}",
                          {{"Authorization", "Bearer " + token_}});
    EXPECT_EQ(created.status, 201) << created.body;
    // The failed expectation does not stop the test, so an empty identifier goes back to the
    // caller.
    if (created.status != 201) return "";
    return std::string(boost::json::parse(created.body).at("id").as_string());
  }

  // The notificationSent flag of each follow-up in the file, by identifier.
  std::map<std::string, bool> Flags() const { return FlagsIn(program_->workdir()); }

  static std::map<std::string, bool> FlagsIn(const std::string& workdir) {
    std::ifstream in(fs::path(workdir) / "data" / "followups.json");
    std::string text(std::istreambuf_iterator<char>(in), {});
    std::map<std::string, bool> flags;
    boost::system::error_code ec;
    boost::json::value file = boost::json::parse(text, ec);
    if (ec || !file.is_array()) return flags;
    for (const boost::json::value& record : file.as_array()) {
      flags[std::string(record.at("id").as_string())] = record.at("notificationSent").as_bool();
    }
    return flags;
  }

 private:
  std::unique_ptr<Program> program_;
  std::string token_;
};

TEST(ReminderTest, DueFollowUpsArePostedAfterTheFirstTickAndMarkedWhenAccepted) {
  // Both answers are HTTP 200; only the code in the JSON body, 0 or 19024, tells acceptance from
  // refusal, so the server has to read the body to tell them apart.
  WebhookServer robot([](const SeenRequest& request) {
    if (request.body.find("keyword missing") != std::string::npos) {
      return Answer{Reply(200, "OK", R"({"code":19024,"data":{},"msg":"Key Words Not Found"})")};
    }
    return Answer{Reply(200, "OK", R"({"code":0,"data":{},"msg":"success"})")};
  });
  // Read before either server starts, so the interval measured from it is never shorter than the
  // server's own running time.
  const auto launched = std::chrono::steady_clock::now();
  std::map<std::string, std::string> with_webhook = Account();
  with_webhook["FEISHU_WEBHOOK_URL"] = robot.Url("/open-apis/bot/v2/hook/t-1?x=1");
  LoggedInServer announcing(with_webhook);
  LoggedInServer unconfigured(Account());
  ASSERT_TRUE(announcing.running() && unconfigured.running());

  const std::string accepted =
      announcing.CreateFollowUp(R"("Acme \"<&>\" 公司")", "2020-01-01T00:00:00Z");
  // 08:00 at +08:00 is midnight UTC, the same instant as the accepted follow-up, so this one is
  // due as well.
  const std::string refused =
      announcing.CreateFollowUp(R"("keyword missing")", "2020-01-01T08:00:00+08:00");
  // Not due for decades, which leaves three requests to expect from the four follow-ups made here.
  const std::string later = announcing.CreateFollowUp(R"("later")", "2099-01-01T00:00:00Z");
  const std::string markup = announcing.CreateFollowUp(
      R"json("<at id=all></at>[Acme](http://x.example)")json", "2020-01-01T00:00:00Z");
  const std::string first = unconfigured.CreateFollowUp(R"("first")", "2020-01-01T00:00:00Z");
  const std::string second = unconfigured.CreateFollowUp(R"("second")", "2021-01-01T00:00:00Z");

  // The limit covers the minute before the first tick with time to spare. This must be an ASSERT,
  // since seen[0] to seen[2] are indexed below.
  ASSERT_TRUE(robot.WaitForRequests(3, seconds(120)));
  std::vector<SeenRequest> seen = robot.Seen();
  // No pass before the first tick, a minute after start.
  EXPECT_GE(seen[0].received - launched, seconds(60));
  EXPECT_TRUE(seen[0].head.starts_with("POST /open-apis/bot/v2/hook/t-1?x=1 HTTP/1.1\r\n"))
      << seen[0].head;
  EXPECT_NE(seen[0].head.find("\r\nContent-Type: application/json\r\n"), std::string::npos)
      << seen[0].head;
  // The whole body is compared, so key order and escaping count too. The less-than sign in this
  // name stands before an ampersand and stays a plain character, unlike the tag openers in the
  // third request.
  EXPECT_EQ(
      seen[0].body,
      R"({"card":{"elements":[{"tag":"div","text":{"content":"\u003cat id=all\u003e\u003c/at\u003e 请及时跟进 \"Acme \"\u003c\u0026\u003e\" 公司\"","tag":"lark_md"}}],"header":{"template":"blue","title":{"content":"客户跟进提醒","tag":"plain_text"}}},"msg_type":"interactive"})");
  // Requests come in the order of creation, and the third one below shows that a refusal does not
  // end the pass.
  EXPECT_NE(seen[1].body.find(R"(请及时跟进 \"keyword missing\")"), std::string::npos);
  // Markup in a name is shown, not followed: no second mention, no link.
  EXPECT_NE(
      seen[2].body.find(
          R"(请及时跟进 \"\u0026#60;at id=all\u003e\u0026#60;/at\u003e[Acme\u0026#93;(http://x.example)\")"),
      std::string::npos)
      << seen[2].body;

  // The robot sees a request before the server has handled the answer and saved the flag, hence
  // the polling. An identifier not in the map reads as false.
  EXPECT_TRUE(Eventually(
      [&] {
        std::map<std::string, bool> flags = announcing.Flags();
        return flags[accepted] && flags[markup];
      },
      seconds(10)));
  // Equality with the whole output also shows that the accepted and the later follow-ups print
  // nothing.
  EXPECT_TRUE(Eventually(
      [&] {
        return announcing.program().Stdout() == "Error sending notification for follow-up " +
                                                    refused +
                                                    ": Feishu API returned error code: 19024: "
                                                    "Key Words Not Found\n";
      },
      seconds(10)))
      << announcing.program().Stdout();
  // The refused follow-up keeps false although it was posted: the flag records acceptance, not the
  // attempt.
  EXPECT_EQ(announcing.Flags(),
            (std::map<std::string, bool>{
                {accepted, true}, {refused, false}, {later, false}, {markup, true}}));

  const std::string not_configured = ": Feishu webhook URL not configured\n";
  // Both follow-ups must be reported, in order of creation, so the first error does not stop the
  // pass here either.
  EXPECT_TRUE(Eventually(
      [&] {
        return unconfigured.program().Stdout() ==
               "Error sending notification for follow-up " + first + not_configured +
                   "Error sending notification for follow-up " + second + not_configured;
      },
      seconds(30)))
      << unconfigured.program().Stdout();
  EXPECT_EQ(unconfigured.Flags(), (std::map<std::string, bool>{{first, false}, {second, false}}));

  for (const LoggedInServer* server : {&announcing, &unconfigured}) {
    EXPECT_EQ(server->program().Stderr().find("Error checking notifications"), std::string::npos)
        << server->program().Stderr();
  }
}

// The tests below run the loop once a second (REMINDER_PERIOD_SECONDS) on follow-ups written to
// the file before the start, so that the first pass finds them all.

// A working folder whose follow-up file holds the given records; removed with the object.
class PreparedFolder {
 public:
  explicit PreparedFolder(const std::vector<std::pair<std::string, std::string>>& names_and_times) {
    std::string pattern = (fs::temp_directory_path() / "reminders-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data()) != nullptr ? pattern : "";
    fs::create_directories(fs::path(path_) / "data");
    boost::json::array records;
    int n = 0;
    for (const auto& [name, time] : names_and_times) {
      records.push_back({{"id", "f" + std::to_string(++n)},
                         {"createdAt", "2020-01-01T00:00:00Z"},
                         {"customerName", name},
                         {"dealStatus", ""},
                         {"customerLevel", ""},
                         {"industry", ""},
                         {"followUpTime", time},
                         {"notificationSent", false}});
    }
    std::ofstream(fs::path(path_) / "data" / "followups.json") << boost::json::serialize(records);
  }
  ~PreparedFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::map<std::string, std::string> RobotAt(const WebhookServer& robot,
                                           std::map<std::string, std::string> more = {}) {
  std::map<std::string, std::string> env = Account();
  env["FEISHU_WEBHOOK_URL"] = robot.Url("/open-apis/bot/v2/hook/t0k3n-secret");
  env["REMINDER_PERIOD_SECONDS"] = "1";
  env.merge(more);
  return env;
}

std::vector<std::pair<std::string, std::string>> Overdue(int count, const std::string& prefix) {
  std::vector<std::pair<std::string, std::string>> records;
  for (int i = 1; i <= count; ++i) {
    records.emplace_back(prefix + std::to_string(i), "2020-01-01T00:00:00Z");
  }
  return records;
}

bool AllFlagged(const std::map<std::string, bool>& flags) {
  return !flags.empty() &&
         std::all_of(flags.begin(), flags.end(), [](const auto& flag) { return flag.second; });
}

// How many of the cards name "<name>" in their mention line.
std::size_t CardsNaming(const std::vector<std::string>& cards, const std::string& name) {
  return static_cast<std::size_t>(std::count_if(cards.begin(), cards.end(), [&](const auto& card) {
    return card.find(R"(\")" + name + R"(\")") != std::string::npos;
  }));
}

// A backlog against a robot that keeps the real one's limits: every card goes once, none is
// throttled, and the log names the robot's host but never its token.
TEST(RobotDeliveryTest, ABacklogKeepsTheRobotsPaceAndEachCardGoesOnce) {
  StandInRobotServer robot;
  PreparedFolder folder(Overdue(12, "客户"));
  LoggedInServer server(RobotAt(robot.server), folder.path());
  ASSERT_TRUE(server.running());

  EXPECT_TRUE(Eventually([&] { return AllFlagged(server.Flags()); }, seconds(20)));
  std::vector<std::string> taken = robot.rules.Taken();
  EXPECT_EQ(taken.size(), 12u);
  for (int i = 1; i <= 12; ++i) EXPECT_EQ(CardsNaming(taken, "客户" + std::to_string(i)), 1u) << i;
  EXPECT_EQ(robot.rules.Throttled(), 0u);
  EXPECT_EQ(server.program().Stdout(), "");

  const std::string log = server.program().Stderr();
  EXPECT_NE(log.find("Reminders on: cards go to http://127.0.0.1:"), std::string::npos) << log;
  EXPECT_NE(log.find(", unsigned"), std::string::npos) << log;
  EXPECT_EQ(log.find("t0k3n"), std::string::npos) << log;
  EXPECT_NE(log.find("Reminders: 12 due, 12 sent\n"), std::string::npos) << log;
}

// The failures reply tells the screen whether a pass has ended since the start, and when the
// last one began and ended, beside the server's time: before the first pass no follow-up has
// been tried, however long past its time.
TEST(RobotDeliveryTest, TheFailuresSayWhenThePassesSinceTheStartRan) {
  PreparedFolder folder(Overdue(1, "Waiting "));
  std::map<std::string, std::string> env = Account();
  env["REMINDER_PERIOD_SECONDS"] = "4";
  LoggedInServer server(env, folder.path());
  ASSERT_TRUE(server.running());
  auto failures = [&server] {
    HttpResponse r = server.Call("GET", "/api/reminders/failures");
    EXPECT_EQ(r.status, 200) << r.body;
    return boost::json::parse(r.body).as_object();
  };

  boost::json::object before = failures();
  EXPECT_EQ(before.at("failures"), boost::json::array());
  EXPECT_TRUE(before.at("lastPass").is_null());
  const std::string started_at(before.at("now").as_string());

  boost::json::object after;
  EXPECT_TRUE(Eventually(
      [&] {
        after = failures();
        return !after.at("lastPass").is_null();
      },
      seconds(15)));
  ASSERT_TRUE(after.at("lastPass").is_object());
  const boost::json::object& pass = after.at("lastPass").as_object();
  ASSERT_EQ(after.at("failures").as_array().size(), 1u);
  EXPECT_EQ(after.at("failures").as_array()[0].at("reason"), "Feishu webhook URL not configured");
  // One zone throughout, so the RFC 3339 texts order as the times do.
  const std::string started(pass.at("started").as_string());
  const std::string ended(pass.at("ended").as_string());
  EXPECT_LT(started_at, started);
  EXPECT_LE(started, ended);
  EXPECT_LE(ended, std::string(after.at("now").as_string()));
}

// With FEISHU_BACKLOG_MINUTES, long overdue follow-ups go out together on one card.
TEST(RobotDeliveryTest, ABacklogSettingGathersTheLateOnesOnOneCard) {
  StandInRobotServer robot;
  PreparedFolder folder(Overdue(8, "Late "));
  LoggedInServer server(RobotAt(robot.server, {{"FEISHU_BACKLOG_MINUTES", "60"}}), folder.path());
  ASSERT_TRUE(server.running());

  EXPECT_TRUE(Eventually([&] { return AllFlagged(server.Flags()); }, seconds(10)));
  std::vector<std::string> taken = robot.rules.Taken();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_NE(taken[0].find("8 条跟进已过提醒时间"), std::string::npos) << taken[0];
  for (int i = 1; i <= 8; ++i) EXPECT_EQ(CardsNaming(taken, "Late " + std::to_string(i)), 1u);
}

// SIGTERM while the robot hangs: the server ends within 5 s; the card the robot had whole counts
// as sent, the rest stay due and go after a restart, none twice.
TEST(RobotDeliveryTest, SigtermDuringAHangingPostEndsSoonAndNothingGoesTwice) {
  WebhookServer hanging([](const SeenRequest&) { return Answer{.raw = {}, .hold = true}; });
  PreparedFolder folder(Overdue(3, "Stop "));
  {
    LoggedInServer server(RobotAt(hanging), folder.path());
    ASSERT_TRUE(server.running());
    ASSERT_TRUE(hanging.WaitForRequests(1, seconds(10)));
    const auto signalled = std::chrono::steady_clock::now();
    server.program().Kill(SIGTERM);
    EXPECT_EQ(server.program().Wait(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, seconds(5));
  }
  hanging.Release();
  EXPECT_EQ(LoggedInServer::FlagsIn(folder.path()),
            (std::map<std::string, bool>{{"f1", true}, {"f2", false}, {"f3", false}}));

  StandInRobotServer robot;
  LoggedInServer restarted(RobotAt(robot.server), folder.path());
  ASSERT_TRUE(restarted.running());
  EXPECT_TRUE(Eventually([&] { return AllFlagged(restarted.Flags()); }, seconds(10)));
  std::vector<std::string> taken = robot.rules.Taken();
  EXPECT_EQ(taken.size(), 2u);
  EXPECT_EQ(CardsNaming(taken, "Stop 1"), 0u);
}

// Edits while a pass runs: a renamed follow-up goes by its new name, one moved to a later time
// gets no card now, and the pass's marks leave the edits as they are.
TEST(RobotDeliveryTest, EditsDuringAPassAreHonouredAndKept) {
  StandInRobot rules;
  WebhookServer slow([&](const SeenRequest& request) {
    Answer answer = rules.Take(request);
    answer.delay = std::chrono::milliseconds(800);
    return answer;
  });
  PreparedFolder folder({{"First", "2020-01-01T00:00:00Z"},
                         {"Second", "2020-01-01T00:00:00Z"},
                         {"Third", "2020-01-01T00:00:00Z"}});
  LoggedInServer server(RobotAt(slow), folder.path());
  ASSERT_TRUE(server.running());
  ASSERT_TRUE(slow.WaitForRequests(1, seconds(10)));
  server.UpdateFollowUp("f2", R"({"customerName":"Second, renamed"})");
  server.UpdateFollowUp("f3", R"({"followUpTime":"2099-01-01T00:00:00Z"})");

  EXPECT_TRUE(Eventually([&] { return server.Flags()["f2"]; }, seconds(10)));
  std::this_thread::sleep_for(seconds(2));
  std::vector<std::string> taken = rules.Taken();
  EXPECT_EQ(taken.size(), 2u);
  EXPECT_EQ(CardsNaming(taken, "First"), 1u);
  EXPECT_EQ(CardsNaming(taken, "Second, renamed"), 1u);
  EXPECT_EQ(CardsNaming(taken, "Third"), 0u);
  EXPECT_EQ(server.Flags(),
            (std::map<std::string, bool>{{"f1", true}, {"f2", true}, {"f3", false}}));
  std::ifstream in(fs::path(folder.path()) / "data" / "followups.json");
  std::string text(std::istreambuf_iterator<char>(in), {});
  EXPECT_NE(text.find("2099-01-01T00:00:00Z"), std::string::npos);
}

// Replies that are not the robot's success: none is marked; a refusal for good (a redirect, which
// is not followed, among them) is not posted again within the hour while other failures are, and
// an oversized card is shortened and taken.
TEST(RobotDeliveryTest, OnlyTheRobotsSuccessMarksAndRefusalsWait) {
  WebhookServer elsewhere(
      [](const SeenRequest&) { return Answer{Reply(200, "OK", "{\"code\":0}")}; });
  StandInRobot rules;
  WebhookServer robot([&](const SeenRequest& request) {
    if (request.body.find("HTML") != std::string::npos) {
      return Answer{Reply(200, "OK", "<html><body>proxy login</body></html>")};
    }
    if (request.body.find("Redirected") != std::string::npos) {
      return Answer{Reply(307, "Temporary Redirect", "", "Location: " + elsewhere.Url() + "\r\n")};
    }
    if (request.body.find("Signed") != std::string::npos) {
      return Answer{Reply(200, "OK", R"({"code":19021,"data":{},"msg":"sign match fail"})")};
    }
    return rules.Take(request);
  });
  std::string huge;
  for (int i = 0; i < 3'000; ++i) huge += "<b>大</b>";
  PreparedFolder folder({{"HTML", "2020-01-01T00:00:00Z"},
                         {"Redirected", "2020-01-01T00:00:00Z"},
                         {"Signed", "2020-01-01T00:00:00Z"},
                         {huge, "2020-01-01T00:00:00Z"}});
  LoggedInServer server(RobotAt(robot), folder.path());
  ASSERT_TRUE(server.running());

  // Three passes: the HTML page is posted at each, the refusals only once.
  ASSERT_TRUE(robot.WaitForRequests(6, seconds(15)));
  std::vector<SeenRequest> seen = robot.Seen();
  auto posts_of = [&](const std::string& name) {
    return std::count_if(seen.begin(), seen.end(), [&](const SeenRequest& request) {
      return request.body.find(name) != std::string::npos;
    });
  };
  EXPECT_GE(posts_of("HTML"), 3);
  EXPECT_EQ(posts_of("Redirected"), 1);
  EXPECT_EQ(posts_of("Signed"), 1);
  EXPECT_EQ(posts_of("大"), 1);
  EXPECT_TRUE(elsewhere.Seen().empty());
  EXPECT_EQ(rules.Taken().size(), 1u);
  EXPECT_EQ(server.Flags(), (std::map<std::string, bool>{
                                {"f1", false}, {"f2", false}, {"f3", false}, {"f4", true}}));

  const std::string printed = server.program().Stdout();
  EXPECT_NE(printed.find("Error sending notification for follow-up f1: Feishu API returned no "
                         "success reply\n"),
            std::string::npos)
      << printed;
  EXPECT_NE(printed.find("Error sending notification for follow-up f2: Feishu API returned status "
                         "code: 307\n"),
            std::string::npos);
  EXPECT_NE(printed.find("Error sending notification for follow-up f3: Feishu API returned error "
                         "code: 19021: sign match fail\n"),
            std::string::npos);
  const std::string log = server.program().Stderr();
  EXPECT_NE(log.find("1 shortened to the robot's size limit"), std::string::npos) << log;
  EXPECT_NE(log.find("19021 (signature check failed"), std::string::npos) << log;
}

// A follow-up whose owner has a Feishu id mentions that person instead of the whole group.
TEST(RobotDeliveryTest, ACardMentionsTheOwnerWhoseFeishuIdIsKnown) {
  StandInRobotServer robot;
  PreparedFolder folder({});
  LoggedInServer server(RobotAt(robot.server), folder.path());
  ASSERT_TRUE(server.running());
  HttpResponse added = server.Call(
      "POST", "/api/team",
      R"({"username":"li","displayName":"Li Lei","role":"member","password":"a long pass word 1",)"
      R"("feishuUserId":"ou_li"})");
  ASSERT_EQ(added.status, 201) << added.body;
  HttpResponse created =
      server.Call("POST", "/api/followups",
                  R"({"customerName":"Owned","followUpTime":"2020-01-01T00:00:00Z","owner":"li"})");
  ASSERT_EQ(created.status, 201) << created.body;

  ASSERT_TRUE(robot.server.WaitForRequests(1, seconds(10)));
  std::vector<std::string> taken = robot.rules.Taken();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_NE(
      taken[0].find(R"("content":"\u003cat id=ou_li\u003e\u003c/at\u003e 请及时跟进 \"Owned\"")"),
      std::string::npos)
      << taken[0];
}

}  // namespace
