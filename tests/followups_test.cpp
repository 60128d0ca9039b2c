// The follow-up API and the customer-name list through server, and the same paths in the other
// programs.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <regex>
#include <thread>

#include "tests/api_client.h"

namespace customer_api {
namespace {

// Each test starts its own program through a Client, sends follow-up or customer-name requests and
// compares the replies with exact JSON or error text. CreateFollowUp splices the name and time
// into the body without escaping, so both must be text that needs no JSON escapes. FollowUpFile
// gives the path by which tests read what was saved, plant records by hand, or assert that nothing
// was written. Tests that plant records do so while the program runs, so they rely on the file
// being read again for the next request.
HttpResponse CreateFollowUp(const Client& client, const std::string& time,
                            const std::string& name = "Acme") {
  return client.Call("POST", "/api/followups",
                     R"({"customerName":")" + name +
                         R"(","dealStatus":"open","customerLevel":"A",)"
                         R"("industry":"print","followUpTime":")" +
                         time + "\"}");
}

// The file may not exist yet: tests that save nothing assert its absence through this path.
fs::path FollowUpFile(const Client& client) {
  return fs::path(client.program().workdir()) / "data" / "followups.json";
}

TEST(FollowUpTest, CreateKeepsOffsetAndFractionAndTheFileShowsThem) {
  Client client("server");
  HttpResponse created = CreateFollowUp(client, "2030-01-02T03:04:05.120+08:00", "A&B");
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.Header("Content-Type"), "application/json");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      created.body, m,
      std::regex(
          R"re(\{"id":"([0-9a-f]{32})","createdAt":"[^"]+\+08:00","customerName":"A\\u0026B","dealStatus":"open","customerLevel":"A","industry":"print","followUpTime":"2030-01-02T03:04:05\.12\+08:00","notificationSent":false\}
)re")))
      << created.body;
  // The file has a space after the colon, unlike the compact reply, so the searched text is not a
  // piece of the regex above.
  EXPECT_NE(
      ReadFile(FollowUpFile(client)).find("\"followUpTime\": \"2030-01-02T03:04:05.12+08:00\""),
      std::string::npos);
  // m[1] is the id captured from the reply; reading the record back must give the same bytes as
  // creating it did.
  EXPECT_EQ(client.Call("GET", "/api/followups/" + std::string(m[1])).body, created.body);
}

TEST(FollowUpTest, TimesThatAreNotRFC3339AreRefused) {
  Client client("server");
  // Besides the empty string and the plain word, each entry breaks one rule: a space for the T, no
  // offset, 30 February, a one-digit hour, a comma before the fraction, an offset of 24 hours, an
  // offset of 60 minutes.
  for (const char* time :
       {"", "2030-01-02 03:04:05Z", "2030-01-02T03:04:05", "2030-02-30T00:00:00Z", "tomorrow",
        "2030-01-02T3:04:05Z", "2030-01-02T03:04:05,5Z", "2030-01-02T03:04:05+24:00",
        "2030-01-02T03:04:05+08:60"}) {
    ExpectErrorReply(CreateFollowUp(client, time), 400, "Invalid follow-up time format");
  }
  // A missing time is refused like an empty one, whereas an empty body or a number in the time's
  // place is refused as a bad body.
  ExpectErrorReply(client.Call("POST", "/api/followups", R"({"customerName":"x"})"), 400,
                   "Invalid follow-up time format");
  ExpectErrorReply(client.Call("POST", "/api/followups", ""), 400, "Invalid request body");
  ExpectErrorReply(client.Call("POST", "/api/followups", R"({"followUpTime":5})"), 400,
                   "Invalid request body");
  EXPECT_FALSE(fs::exists(FollowUpFile(client)));
}

TEST(FollowUpTest, ListIsLatestAppointmentFirstAndPaged) {
  Client client("server");
  // With nothing stored the list is [] rather than null, and there are 0 pages, not 1.
  ASSERT_EQ(client.Call("GET", "/api/followups").body,
            "{\"followUps\":[],\"page\":1,\"pageSize\":10,\"total\":0,\"totalPages\":0}\n");
  // Created in the order 9, 11, 10, so neither creation order nor its reverse yields the expected
  // 11, 10 on the first page.
  for (const char* time :
       {"2030-01-01T09:00:00Z", "2030-01-01T11:00:00Z", "2030-01-01T10:00:00Z"}) {
    ASSERT_EQ(CreateFollowUp(client, time).status, 201);
  }
  boost::json::object page =
      boost::json::parse(client.Call("GET", "/api/followups?pageSize=2&page=1").body).as_object();
  ASSERT_EQ(page.at("followUps").as_array().size(), 2u);
  EXPECT_EQ(page.at("followUps").as_array()[0].at("followUpTime").as_string(),
            "2030-01-01T11:00:00Z");
  EXPECT_EQ(page.at("followUps").as_array()[1].at("followUpTime").as_string(),
            "2030-01-01T10:00:00Z");
  // Three records at two a page round up to 2 pages.
  EXPECT_EQ(page.at("totalPages").as_int64(), 2);
}

TEST(FollowUpTest, UpdateAndDelete) {
  Client client("server");
  HttpResponse created = CreateFollowUp(client, "2030-01-01T09:00:00Z");
  std::string id = boost::json::parse(created.body).at("id").as_string().c_str();
  // A time that is not RFC 3339 leaves the stored one as it was, and the file stays readable.
  for (const char* time : {"not a time", "2030-01-01T09:00:00+24:00", "2030-01-01T9:00:00Z"}) {
    // The unreadable time does not spoil the rest of the update: dealStatus and notificationSent
    // are still applied and the status is 200.
    HttpResponse updated = client.Call("PUT", "/api/followups/" + id,
                                       R"({"dealStatus":"won","followUpTime":")" +
                                           std::string(time) + R"(","notificationSent":true})");
    EXPECT_EQ(updated.status, 200) << time;
    EXPECT_EQ(updated.body, "");
    // The update's reply is empty, so its effect can only be seen by fetching the record.
    HttpResponse got = client.Call("GET", "/api/followups/" + id);
    ASSERT_EQ(got.status, 200) << time << ": " << got.body;
    boost::json::value read = boost::json::parse(got.body);
    EXPECT_EQ(read.at("dealStatus").as_string(), "won");
    EXPECT_EQ(read.at("followUpTime").as_string(), "2030-01-01T09:00:00Z") << time;
    EXPECT_EQ(read.at("notificationSent").as_bool(), true);
  }
  // A member of the wrong JSON type refuses the whole request, unlike a time string that cannot be
  // read.
  ExpectErrorReply(client.Call("PUT", "/api/followups/" + id, R"({"notificationSent":"no"})"), 400,
                   "Invalid request body");
  ExpectErrorReply(client.Call("GET", "/api/followups/missing"), 404, "Follow-up not found");
  // Deleting an unknown id answers 200, the same as deleting a stored one, although fetching it
  // gives 404.
  EXPECT_EQ(client.Call("DELETE", "/api/followups/missing").status, 200);
  EXPECT_EQ(client.Call("DELETE", "/api/followups/" + id).status, 200);
  // Removing the last record leaves an empty array in the file; the file itself stays.
  EXPECT_EQ(ReadFile(FollowUpFile(client)), "[]");
  ExpectErrorReply(client.Call("DELETE", "/api/followups"), 405, "Method not allowed");
  ExpectErrorReply(client.Call("POST", "/api/followups/abc"), 404, "404 page not found");
  ExpectErrorReply(client.Call("GET", "/api/followups/"), 404, "404 page not found");
}

TEST(FollowUpTest, HandEditsTakeEffectAtTheNextRequest) {
  Client client("server");
  WriteFile(FollowUpFile(client), R"([{"id":"hand","customerName":"typed"}])");
  boost::json::value read = boost::json::parse(client.Call("GET", "/api/followups/hand").body);
  EXPECT_EQ(read.at("customerName").as_string(), "typed");
  // A record without a followUpTime reads as the first instant of year 1 in UTC.
  EXPECT_EQ(read.at("followUpTime").as_string(), "0001-01-01T00:00:00Z");
  // Columns count from 1: the opening brackets and the id member with its comma fill 1 to 14, the
  // quoted key 15 to 32, the colon 33, so the offending 1 stands at 34.
  WriteFile(FollowUpFile(client), R"([{"id":"hand","notificationSent":1}])");
  ExpectErrorReply(client.Call("GET", "/api/followups"), 500,
                   "./data/followups.json: line 1, column 34: expected true or false for "
                   "notificationSent");
}

TEST(FollowUpTest, CustomerNamesInTheOrderFirstMetNewestFirst) {
  Client client("server");
  // Newest first the names run A, empty, a, B, A. The empty one is skipped and the older A dropped
  // as a repeat, while a differs from A by case, which leaves A, a, B.
  WriteFile(client.DataFile(), R"([{"customerName":"A","createdAt":"2024-01-01T00:00:00Z"},
                                   {"customerName":"B","createdAt":"2024-01-02T00:00:00Z"},
                                   {"customerName":"","createdAt":"2024-01-04T00:00:00Z"},
                                   {"customerName":"a","createdAt":"2024-01-03T00:00:00Z"},
                                   {"customerName":"A","createdAt":"2024-01-05T00:00:00Z"}])");
  HttpResponse r = client.Call("GET", "/api/customers/list");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, "{\"customers\":[\"A\",\"a\",\"B\"]}\n");
}

TEST(FollowUpTest, ConcurrentCreatorsAndUpdatersLoseNothing) {
  Client client("server");
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 8; ++i) {
        HttpResponse r = CreateFollowUp(client, "2030-01-01T09:00:00Z");
        // A failed creation is not reported here; it shows up below as fewer than 128 records,
        // from 16 threads with 8 each.
        if (r.status != 201) continue;
        std::string id = boost::json::parse(r.body).at("id").as_string().c_str();
        // Its status goes unchecked because a lost update leaves "print" in the file, which the
        // last loop catches.
        client.Call("PUT", "/api/followups/" + id, R"({"industry":"done"})");
      }
    });
  }
  for (auto& thread : threads) thread.join();
  boost::json::value all = boost::json::parse(ReadFile(FollowUpFile(client)));
  ASSERT_EQ(all.as_array().size(), 128u);
  for (const auto& f : all.as_array()) EXPECT_EQ(f.at("industry").as_string(), "done");
}

TEST(FollowUpTest, LoginEditionHasNoFollowUps) {
  Client client("server-login");
  // Gives the fallback page some content, so that a path this program has no route for answers 200
  // with it.
  WriteFile(fs::path(client.program().workdir()) / "frontend" / "index.html", "<p>index</p>");
  HttpResponse r = client.Call("GET", "/api/followups");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<p>index</p>");
  EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
  // Sent through the program directly, without the authorization Client adds, the same path gets
  // 401 instead of the page.
  EXPECT_EQ(client.program().Request("GET", "/api/followups").status, 401);
  EXPECT_FALSE(fs::exists(FollowUpFile(client)));
}

}  // namespace
}  // namespace customer_api
