/*
 * Runs the health handler in process, without a server, and checks the status and JSON it answers
 * with. Healthy builds sources with no problem, each test spoils chosen parts of them, and Ask
 * sends one request and parses the reply. The stores are lambdas giving fixed counts, so the only
 * outside state is the clock and the file system of the test folder.
 */
#include "internal/health/health.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <string>

namespace health {
namespace {

using std::chrono::minutes;
using std::chrono::steady_clock;

// The reply of GET (or method) /healthz from sources.
struct Reply {
  int status;
  std::string content_type;
  boost::json::value body;
};

// A new handler is made for each call, so a change to sources between two calls shows in the
// second reply.
Reply Ask(const HealthSources& sources, const std::string& method = "GET") {
  HealthHandler handler(sources);
  web::ResponseWriter w;
  web::Request r;
  r.method = method;
  r.path = "/healthz";
  handler.Get(w, r);
  std::string body;
  w.ForEachBodyPiece([&](std::string_view text) { body += text; },
                     [](const web::OpenFile&, std::uint64_t, std::uint64_t) {});
  // With an error code, parse gives a null value for a body that is not JSON instead of throwing,
  // so a test may check the status alone.
  boost::system::error_code ec;
  boost::json::value parsed = boost::json::parse(body, ec);
  return {w.status(), w.sent_header().Get("Content-Type"), parsed};
}

HealthSources Healthy(const ReminderStatus* reminders) {
  HealthSources sources;
  sources.version = "1.2.3";
  sources.started = steady_clock::now() - minutes(2);
  sources.stores = {{"customers",
                     [](std::size_t* n) {
                       *n = 3;
                       return Status::OK();
                     }},
                    {"followups", [](std::size_t* n) {
                       *n = 0;
                       return Status::OK();
                     }}};
  sources.data_folder = ::testing::TempDir() + "/no-data-yet";  // its parent is measured
  sources.low_disk_bytes = 1;
  sources.reminders = reminders;
  return sources;
}

TEST(HealthHandlerTest, HealthyProgramAnswers200WithEveryPart) {
  ReminderStatus reminders;
  reminders.PassEnded(true, {});
  const Reply reply = Ask(Healthy(&reminders));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.content_type, "application/json");
  const boost::json::object& o = reply.body.as_object();
  EXPECT_EQ(o.at("status"), "ok");
  EXPECT_TRUE(o.at("problems").as_array().empty());
  EXPECT_EQ(o.at("version"), "1.2.3");
  // Healthy sets the start 120 seconds back; 119 leaves one second of slack.
  EXPECT_GE(o.at("uptimeSeconds").as_int64(), 119);
  EXPECT_EQ(
      boost::json::serialize(o.at("stores")),
      R"({"customers":{"readable":true,"records":3},"followups":{"readable":true,"records":0}})");
  EXPECT_GT(o.at("disk").at("freeBytes").as_int64(), 0);
  EXPECT_EQ(o.at("reminders").at("outcome"), "ok");
  EXPECT_FALSE(o.at("reminders").at("lastPass").as_string().empty());
  EXPECT_EQ(o.at("reminders").at("late"), false);
}

TEST(HealthHandlerTest, EachProblemAnswers503AndIsNamed) {
  ReminderStatus failed;
  failed.PassEnded(false, {});
  ReminderStatus never;

  HealthSources unreadable = Healthy(&failed);
  unreadable.stores[1].read = [](std::size_t*) { return Status::Corrupt("secret detail"); };
  // 2^62 bytes is more room than a real disk has free, so the disk counts as low wherever the test
  // runs.
  unreadable.low_disk_bytes = std::uint64_t{1} << 62;
  Reply reply = Ask(unreadable);
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(boost::json::serialize(reply.body.at("problems")),
            R"(["store followups unreadable","disk space low","reminder pass failed"])");
  EXPECT_EQ(reply.body.at("stores").at("followups").at("readable"), false);
  EXPECT_EQ(reply.body.at("reminders").at("outcome"), "failed");
  EXPECT_EQ(boost::json::serialize(reply.body).find("secret detail"), std::string::npos);

  HealthSources late = Healthy(&never);
  // The start lies two minutes back and no pass has ended, so a limit of one minute makes the loop
  // late.
  late.reminders_late_after = minutes(1);
  reply = Ask(late);
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(boost::json::serialize(reply.body.at("reminders")),
            R"({"lastPass":null,"outcome":null,"late":true})");

  // Without reminders there is nothing to be late.
  reply = Ask(Healthy(nullptr));
  EXPECT_EQ(reply.status, 200);
  EXPECT_TRUE(reply.body.at("reminders").is_null());
}

TEST(HealthHandlerTest, OnlyGetAndHeadAreAnswered) {
  EXPECT_EQ(Ask(Healthy(nullptr), "HEAD").status, 200);
  EXPECT_EQ(Ask(Healthy(nullptr), "POST").status, 405);
}

}  // namespace
}  // namespace health
