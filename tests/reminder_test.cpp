// The reminder loop of server seen from outside: follow-ups made through the API, a loopback
// stand-in for the group robot, and the first real tick a minute after start.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>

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
  // Start reports its own test failure and gives null, so this only leaves the object not running.
  // A refused login does the same by keeping token_ empty. Check running() first: the other
  // members dereference program_.
  explicit LoggedInServer(std::map<std::string, std::string> env)
      : program_(Program::Start("server", std::move(env))) {
    if (!program_) return;
    HttpResponse login =
        program_->Request("POST", "/api/login", R"({"username":"admin","password":"pass word"})");
    EXPECT_EQ(login.status, 200) << login.body;
    if (login.status == 200) token_ = boost::json::parse(login.body).at("token").as_string();
  }

  bool running() const { return program_ != nullptr && !token_.empty(); }
  const Program& program() const { return *program_; }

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
  std::map<std::string, bool> Flags() const {
    std::ifstream in(fs::path(program_->workdir()) / "data" / "followups.json");
    std::string text(std::istreambuf_iterator<char>(in), {});
    std::map<std::string, bool> flags;
    boost::system::error_code ec;
    boost::json::value file = boost::json::parse(text, ec);
    // A file that is absent or cannot be parsed yet gives an empty map, not a failure, so a caller
    // inside Eventually simply tries again.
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

}  // namespace
