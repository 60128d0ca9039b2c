// Working through follow-ups in server: completing one with an outcome and the next one in one
// step, opening it again, and the contact details of customers; records without these members
// keep their file bytes.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <ctime>

#include "tests/api_client.h"

namespace customer_api {
namespace {

fs::path FollowUpFile(const Client& client) {
  return fs::path(client.program().workdir()) / "data" / "followups.json";
}

std::string Created(const Client& client, const std::string& time,
                    const std::string& name = "Acme") {
  const HttpResponse r = client.Call(
      "POST", "/api/followups",
      R"({"customerName":")" + name +
          R"(","dealStatus":"open","customerLevel":"A","industry":"print","followUpTime":")" +
          time + "\"}");
  EXPECT_EQ(r.status, 201) << r.body;
  return std::string(boost::json::parse(r.body).at("id").as_string());
}

std::string CompletePath(const std::string& id) { return "/api/followups/" + id + "/complete"; }

TEST(CompletionTest, DoneWithOutcomeAndTheNextFollowUpInOneRequest) {
  Client client("server");
  const std::string id = Created(client, "2030-01-01T09:00:00+08:00");
  const std::string open = client.Call("GET", "/api/followups/" + id).body;

  const HttpResponse done = client.Call(
      "POST", CompletePath(id),
      R"({"outcome":"Called: wants a quote","next":{"followUpTime":"2030-01-04T10:00:00+08:00",)"
      R"("dealStatus":"quoting"}})");
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.Header("Content-Type"), "application/json");
  const boost::json::value reply = boost::json::parse(done.body);
  const boost::json::object& completed = reply.at("completed").as_object();
  const boost::json::object& next = reply.at("next").as_object();
  EXPECT_EQ(completed.at("outcome").as_string(), "Called: wants a quote");
  EXPECT_FALSE(completed.at("completedAt").as_string().empty());
  // The completion goes after every member a record had before, which keep their bytes.
  const std::string stored = client.Call("GET", "/api/followups/" + id).body;
  EXPECT_EQ(stored.substr(0, open.size() - 2), open.substr(0, open.size() - 2));
  EXPECT_NE(stored.find(R"(,"completedAt":")"), std::string::npos) << stored;
  EXPECT_TRUE(stored.ends_with(R"(,"outcome":"Called: wants a quote"})"
                               "\n"))
      << stored;

  // The next one: a new record with this one's members, the given ones changed, open.
  EXPECT_NE(next.at("id").as_string(), id);
  EXPECT_EQ(next.at("id").as_string().size(), 32u);
  EXPECT_EQ(next.at("customerName").as_string(), "Acme");
  EXPECT_EQ(next.at("customerLevel").as_string(), "A");
  EXPECT_EQ(next.at("industry").as_string(), "print");
  EXPECT_EQ(next.at("dealStatus").as_string(), "quoting");
  EXPECT_EQ(next.at("followUpTime").as_string(), "2030-01-04T10:00:00+08:00");
  EXPECT_FALSE(next.at("notificationSent").as_bool());
  EXPECT_FALSE(next.contains("completedAt"));
  EXPECT_FALSE(next.contains("outcome"));
  EXPECT_EQ(client.Call("GET", "/api/followups/" + std::string(next.at("id").as_string())).status,
            200);

  // Sent again (a retry after a lost reply): refused, and no second next follow-up.
  const std::string file = ReadFile(FollowUpFile(client));
  ExpectErrorReply(client.Call("POST", CompletePath(id), R"({"outcome":"again"})"), 409,
                   "Follow-up already completed");
  EXPECT_EQ(ReadFile(FollowUpFile(client)), file);
  EXPECT_EQ(boost::json::parse(file).as_array().size(), 2u);
}

TEST(CompletionTest, RefusalsWriteNothing) {
  Client client("server");
  const std::string id = Created(client, "2030-01-01T09:00:00Z");
  const std::string file = ReadFile(FollowUpFile(client));
  const struct {
    const char* body;
    int status;
    const char* message;
  } cases[] = {
      {"", 400, "Invalid request body"},
      {R"({"outcome":5})", 400, "Invalid request body"},
      {R"({"next":"friday"})", 400, "Invalid request body"},
      {R"({"next":{"dealStatus":"x"}})", 400, "Invalid follow-up time format"},
      {R"({"next":{"followUpTime":"2030-01-04 10:00:00Z"}})", 400, "Invalid follow-up time format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ExpectErrorReply(client.Call("POST", CompletePath(id), c.body), c.status, c.message);
  }
  ExpectErrorReply(client.Call("POST", CompletePath("missing"), "{}"), 404, "Follow-up not found");
  EXPECT_EQ(ReadFile(FollowUpFile(client)), file);
  // Without a next one, and with null for it, only this one is completed.
  const HttpResponse done = client.Call("POST", CompletePath(id), R"({"next":null})");
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_TRUE(boost::json::parse(done.body).at("next").is_null());
  const boost::json::array all = boost::json::parse(ReadFile(FollowUpFile(client))).as_array();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_TRUE(all[0].as_object().contains("completedAt"));
  EXPECT_FALSE(all[0].as_object().contains("outcome")) << "an empty outcome is not written";
}

// A record without the new members keeps its bytes through every change that leaves them
// unset, opening a completed follow-up again included.
TEST(CompletionTest, RecordsWithoutTheNewMembersKeepTheirFileBytes) {
  Client client("server");
  const std::string id = Created(client, "2030-01-01T09:00:00Z");
  Created(client, "2030-01-02T09:00:00Z");
  const std::string file = ReadFile(FollowUpFile(client));
  EXPECT_EQ(file.find("completedAt"), std::string::npos);
  ASSERT_EQ(client.Call("PUT", "/api/followups/" + id, "{}").status, 200);
  EXPECT_EQ(ReadFile(FollowUpFile(client)), file);

  ASSERT_EQ(client.Call("POST", CompletePath(id), R"({"outcome":"no answer"})").status, 200);
  EXPECT_NE(ReadFile(FollowUpFile(client)), file);
  ASSERT_EQ(client.Call("PUT", "/api/followups/" + id, R"({"completedAt":"","outcome":""})").status,
            200);
  EXPECT_EQ(ReadFile(FollowUpFile(client)), file);

  // The same for customers and their contact details.
  ASSERT_EQ(
      client.Call("POST", "/api/customers", R"({"customerName":"Acme","description":"d"})").status,
      201);
  const std::string customers = ReadFile(client.DataFile());
  const std::string customer_id =
      std::string(boost::json::parse(customers).as_array()[0].at("id").as_string());
  ASSERT_EQ(
      client.Call("PUT", "/api/customers/" + customer_id, R"({"phone":"138 0000 0000"})").status,
      200);
  const std::string with_phone = ReadFile(client.DataFile());
  EXPECT_NE(with_phone.find("\"reporter\": \"\",\n    \"phone\": \"138 0000 0000\"\n  }"),
            std::string::npos)
      << with_phone;
  ASSERT_EQ(client.Call("PUT", "/api/customers/" + customer_id, R"({"phone":""})").status, 200);
  EXPECT_EQ(ReadFile(client.DataFile()), customers);
}

// Contact details come from an import only by their header names, never by position.
TEST(CompletionTest, ContactDetailsAreImportedByHeaderOnly) {
  Client client("server");
  const std::string boundary = "----contact-boundary-51";
  auto import = [&](const std::string& csv, bool with_options) {
    std::string body;
    if (with_options) {
      body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"options\"\r\n\r\n" +
              R"({"duplicateRule":"none"})" + "\r\n";
    }
    body += "--" + boundary +
            "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"c.csv\"\r\n"
            "Content-Type: text/csv\r\n\r\n" +
            csv + "\r\n--" + boundary + "--\r\n";
    return client.Call("POST", "/api/customers/import", body,
                       {{"Content-Type", "multipart/form-data; boundary=" + boundary}});
  };
  ASSERT_EQ(import("客户名称,联系人,电话,WeChat\r\n甲公司,王经理,010-1234,wang_x\r\n", true).status,
            200);
  // The plain import takes columns by position: the tenth and later columns are no field.
  ASSERT_EQ(import("a,b,c,d,e,f,g,h,i,j,k,l\r\n乙公司,p,v,desc,s,t,m,sp,r,x,y,z\r\n", false).status,
            200);
  const boost::json::array all = boost::json::parse(ReadFile(client.DataFile())).as_array();
  ASSERT_EQ(all.size(), 2u);
  const boost::json::object& first = all[0].as_object();
  EXPECT_EQ(first.at("customerName").as_string(), "甲公司");
  EXPECT_EQ(first.at("contactPerson").as_string(), "王经理");
  EXPECT_EQ(first.at("phone").as_string(), "010-1234");
  EXPECT_EQ(first.at("wechat").as_string(), "wang_x");
  const boost::json::object& second = all[1].as_object();
  EXPECT_EQ(second.at("customerName").as_string(), "乙公司");
  EXPECT_FALSE(second.contains("contactPerson"));
  EXPECT_FALSE(second.contains("phone"));
  EXPECT_FALSE(second.contains("wechat"));
}

// RFC 3339 in UTC of the time that lies seconds from now.
std::string FromNow(std::int64_t seconds) {
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()) +
                        static_cast<std::time_t>(seconds);
  std::tm parts{};
  gmtime_r(&t, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

// The customer names of each group of an agenda reply, "key:name,name".
std::vector<std::string> Groups(const std::string& body) {
  std::vector<std::string> groups;
  const boost::json::value reply = boost::json::parse(body);
  for (const boost::json::value& group : reply.at("groups").as_array()) {
    std::string line = std::string(group.at("key").as_string()) + ":";
    for (const boost::json::value& f : group.at("followUps").as_array()) {
      line += std::string(f.at("customerName").as_string()) + ",";
    }
    line += " of " + std::to_string(group.at("total").as_int64());
    groups.push_back(line);
  }
  return groups;
}

// The agenda: open follow-ups only, by the day and week boundaries the screen gives, earliest
// first in each group.
TEST(AgendaTest, OpenFollowUpsByDayAndWeekEarliestFirst) {
  Client client("server");
  Created(client, FromNow(24 * 3600), "later");
  Created(client, FromNow(-3600), "late2");
  Created(client, FromNow(-2 * 24 * 3600), "late1");
  Created(client, FromNow(2 * 3600), "week");
  Created(client, FromNow(600), "today");
  const std::string done = Created(client, FromNow(-600), "done");
  ASSERT_EQ(client.Call("POST", CompletePath(done), R"({"outcome":"ok"})").status, 200);
  EXPECT_EQ(client.program().Request("GET", "/api/agenda").status, 401);

  const std::string bounds = "todayEnd=" + FromNow(3600) + "&weekEnd=" + FromNow(3 * 3600);
  const HttpResponse agenda = client.Call("GET", "/api/agenda?" + bounds);
  ASSERT_EQ(agenda.status, 200) << agenda.body;
  EXPECT_EQ(agenda.Header("Content-Type"), "application/json");
  EXPECT_EQ(Groups(agenda.body),
            (std::vector<std::string>{"overdue:late1,late2, of 2", "today:today, of 1",
                                      "thisWeek:week, of 1", "later:later, of 1"}));
  // One group, a page of it.
  EXPECT_EQ(
      Groups(client.Call("GET", "/api/agenda?group=overdue&pageSize=1&page=2&" + bounds).body),
      (std::vector<std::string>{"overdue:late2, of 2"}));
  // Without boundaries the server's own day and week serve: the groups are the same four.
  EXPECT_EQ(Groups(client.Call("GET", "/api/agenda").body).size(), 4u);
}

// A customer's timeline: its follow-ups, done ones with their outcome, latest first.
TEST(AgendaTest, TimelineOfOneCustomerLatestFirst) {
  Client client("server");
  const std::string first = Created(client, "2030-01-01T09:00:00Z", R"(A&B \"co\")");
  Created(client, "2030-01-05T09:00:00Z", "Other");
  ASSERT_EQ(client
                .Call("POST", CompletePath(first),
                      R"({"outcome":"met","next":{"followUpTime":"2030-01-08T09:00:00Z"}})")
                .status,
            200);
  const HttpResponse timeline = client.Call("GET", "/api/timeline?customerName=A%26B+%22co%22");
  ASSERT_EQ(timeline.status, 200) << timeline.body;
  const boost::json::array list = boost::json::parse(timeline.body).at("followUps").as_array();
  ASSERT_EQ(list.size(), 2u) << timeline.body;
  EXPECT_EQ(list[0].at("followUpTime").as_string(), "2030-01-08T09:00:00Z");
  EXPECT_FALSE(list[0].as_object().contains("outcome"));
  EXPECT_EQ(list[1].at("outcome").as_string(), "met");
  EXPECT_EQ(client.Call("GET", "/api/timeline?customerName=a%26b").body, "{\"followUps\":[]}\n");
}

}  // namespace
}  // namespace customer_api
