// The customer API, its dispatchers and the customer file, as every program answers them.

#include <boost/json.hpp>
#include <regex>
#include <thread>

#include "tests/api_client.h"

namespace customer_api {
namespace {

// Holds nothing itself: each test builds a Client, which starts a new program and logs in where
// needed, so the tests start from an empty store.
class EditionTest : public ::testing::TestWithParam<const char*> {};

// The parameter is also compared by name inside the tests, where the programs are expected to
// answer differently.
INSTANTIATE_TEST_SUITE_P(Programs, EditionTest,
                         ::testing::Values("server", "server-login", "server-basic"),
                         testing_support::ProgramTestName());

TEST_P(EditionTest, EmptyStoreListsAnEmptyPage) {
  Client client(GetParam());
  HttpResponse r = client.Call("GET", "/api/customers");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  // An empty store has 0 total pages, yet the page number stays 1 and customers is an empty array
  // rather than null.
  EXPECT_EQ(r.body, "{\"customers\":[],\"page\":1,\"pageSize\":10,\"total\":0,\"totalPages\":0}\n");
  // Listing must not create the data directory.
  EXPECT_FALSE(fs::exists(client.DataFile().parent_path()));
  EXPECT_TRUE(fs::is_directory(fs::path(client.program().workdir()) / "frontend"));
}

TEST_P(EditionTest, CreateReadUpdateDelete) {
  Client client(GetParam());
  // The body shows what creation tolerates: a member name in another case, an unknown member x,
  // and text after the object.
  HttpResponse created =
      client.Call("POST", "/api/customers",
                  R"({"CustomerName":"A&B","intendedProduct":"P","version":"2.1","x":1} trailing)");
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.Header("Content-Type"), "application/json");
  std::smatch m;
  // The id is a version 4 UUID without dashes: 32 hex digits, the 13th being 4 and the 17th one of
  // 8, 9, a or b. The offset +08:00 comes from TZ in kAccount, and a fraction of a second must not
  // end in 0.
  ASSERT_TRUE(std::regex_match(
      created.body, m,
      std::regex(
          R"re(\{"id":"([0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15})","createdAt":"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d*[1-9])?\+08:00)","customerName":"A\\u0026B","intendedProduct":"P","version":"([^"]*)","description":"","solution":"","type":"","module":"","statusProgress":"","reporter":""\}
)re")))
      << created.body;
  const std::string id = m[1];
  const bool basic = std::string(GetParam()) == "server-basic";
  // The version is group 4 because the optional fraction, group 3, is nested inside the time.
  // server-basic ignores the version at creation, though the update below sets it in all three
  // programs.
  EXPECT_EQ(m[4], basic ? "" : "2.1");

  // Path segments after the id are ignored, so this reads the same customer.
  HttpResponse read = client.Call("GET", "/api/customers/" + id + "/extra");
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(read.body, created.body);

  // An empty string is a value and clears the name, while the absent intendedProduct keeps its P.
  HttpResponse updated =
      client.Call("PUT", "/api/customers/" + id, R"({"customerName":"","version":"9"})");
  EXPECT_EQ(updated.status, 200);
  EXPECT_EQ(updated.body, "");
  EXPECT_FALSE(updated.HasHeader("Content-Type"));
  read = client.Call("GET", "/api/customers/" + id);
  EXPECT_NE(read.body.find(R"("customerName":"","intendedProduct":"P","version":"9")"),
            std::string::npos);

  for (const char* body : {"{}", "null"}) {
    EXPECT_EQ(client.Call("PUT", "/api/customers/" + id, body).status, 200);
  }
  EXPECT_EQ(client.Call("GET", "/api/customers/" + id).body, read.body);

  // Updating or deleting an unknown id answers 200 but must leave the file byte for byte the same;
  // reading one gives 404.
  const std::string file_before = ReadFile(client.DataFile());
  EXPECT_EQ(client.Call("PUT", "/api/customers/nope", "{}").status, 200);
  EXPECT_EQ(client.Call("DELETE", "/api/customers/nope").status, 200);
  EXPECT_EQ(ReadFile(client.DataFile()), file_before);
  ExpectErrorReply(client.Call("GET", "/api/customers/nope"), 404, "Customer not found");
  // With GET, "import" is looked up like any other id.
  ExpectErrorReply(client.Call("GET", "/api/customers/import"), 404, "Customer not found");

  HttpResponse deleted = client.Call("DELETE", "/api/customers/" + id);
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, "");
  // Deleting the last customer leaves a file with an empty array instead of removing it.
  EXPECT_EQ(ReadFile(client.DataFile()), "[]");
}

TEST_P(EditionTest, BadBodiesAreRefused) {
  Client client(GetParam());
  for (const char* body : {"", "   ", "not json", "[1]", "\"text\"", R"({"customerName":5})",
                           R"({"customerName":"a",)"}) {
    ExpectErrorReply(client.Call("POST", "/api/customers", body), 400, "Invalid request body");
  }
  // A refused creation must not leave a data file behind.
  EXPECT_FALSE(fs::exists(client.DataFile()));
  // No member is required, and null counts as an empty object.
  EXPECT_EQ(client.Call("POST", "/api/customers", "{}").status, 201);
  EXPECT_EQ(client.Call("POST", "/api/customers", "null").status, 201);
  // The body is judged before the id is looked up: no customer x exists, yet the answer is 400 and
  // not the 200 an unknown id gets.
  ExpectErrorReply(client.Call("PUT", "/api/customers/x", R"({"version":true})"), 400,
                   "Invalid request body");
}

TEST_P(EditionTest, PagesAndTheirParameters) {
  Client client(GetParam());
  std::string records = "[";
  for (int i = 0; i < 25; ++i) {
    if (i > 0) records += ",";
    char stamp[64];
    // The seconds equal the index, so c0 is the oldest record and c24 the newest.
    std::snprintf(stamp, sizeof stamp, "2024-01-01T00:00:%02dZ", i);
    records += R"({"id":"c)" + std::to_string(i) + R"(","createdAt":")" + stamp + "\"}";
  }
  // Written while the program is running, so the listings below must come from the file and not
  // from a state kept since the start.
  WriteFile(client.DataFile(), records + "]");
  // Gives the ids, a bar, then page, page size, total and total pages, as in "c1 c0 | 3 10 25 3".
  auto ids = [&](const std::string& query) {
    HttpResponse r = client.Call("GET", "/api/customers" + query);
    boost::json::object page = boost::json::parse(r.body).as_object();
    std::string out;
    for (const auto& c : page.at("customers").as_array())
      out += std::string(c.at("id").as_string()) + " ";
    return out + "| " + std::to_string(page.at("page").as_int64()) + " " +
           std::to_string(page.at("pageSize").as_int64()) + " " +
           std::to_string(page.at("total").as_int64()) + " " +
           std::to_string(page.at("totalPages").as_int64());
  };
  const bool basic = std::string(GetParam()) == "server-basic";
  // Page 3 skips 20 of the 25 records and shows the last 5. server-basic keeps the order of the
  // file, the others list the newest first.
  EXPECT_EQ(ids("?pageSize=10&page=3"),
            basic ? "c20 c21 c22 c23 c24 | 3 10 25 3" : "c4 c3 c2 c1 c0 | 3 10 25 3");
  // A page past the end is an empty list under the number asked for, not an error.
  EXPECT_EQ(ids("?pageSize=10&page=4"), "| 4 10 25 3");
  EXPECT_EQ(ids("?pageSize=1000").substr(ids("?pageSize=1000").find('|')), "| 1 1000 25 1");
  // The query and the page number and size it gives. A "+" written in the query is a sign; a
  // blank sent as %20 is no digit.
  const std::pair<const char*, const char*> pages[] = {
      {"pageSize=1&page=0", "1 1"},       {"pageSize=1&page=-2", "1 1"},
      {"pageSize=1&page=abc", "1 1"},     {"pageSize=1&page=2.5", "1 1"},
      {"pageSize=1&page=+2", "2 1"},      {"pageSize=1&page=", "1 1"},
      {"pageSize=1&page=%32", "2 1"},     {"pageSize=1&page=9223372036854775808", "1 1"},
      {"pageSize=1&page=%202", "1 1"},    {"pageSize=1&page=%2B2", "2 1"},
      {"pageSize=1&page=+-2", "1 1"},     {"pageSize=1&page=2+", "1 1"},
      {"pageSize=%203", "1 10"},          {"pageSize=+3", "1 3"},
      {"pageSize=3%20", "1 10"},          {"pageSize=++3", "1 10"},
      {"page%53ize=3&pageSize=4", "1 3"},
  };
  for (const auto& [query, page_and_size] : pages) {
    std::string reply = ids(std::string("?") + query);
    std::string numbers = reply.substr(reply.find('|') + 2);
    // Cuts at the second blank, so "1 3 25 9" becomes "1 3" and the case need not state the
    // totals.
    EXPECT_EQ(numbers.substr(0, numbers.find(' ', numbers.find(' ') + 1)), page_and_size) << query;
  }
  // A page size of 0 falls back to 10, which makes 3 pages of 25 records.
  EXPECT_EQ(ids("?pageSize=0&page=1").substr(ids("?pageSize=0").find('|')), "| 1 10 25 3");
  // Both numbers are the largest 64-bit signed value. Multiplying them for the start of the page,
  // or adding to the size to round up the page count, would overflow; the answer must still be an
  // empty list and 1 page.
  EXPECT_EQ(ids("?page=9223372036854775807&pageSize=9223372036854775807"),
            "| 9223372036854775807 9223372036854775807 25 1");
}

TEST_P(EditionTest, DispatchersRefuseWhatTheyCannotPlace) {
  Client client(GetParam());
  ExpectErrorReply(client.Call("DELETE", "/api/customers"), 405, "Method not allowed");
  // A reply to HEAD has no body, so ExpectErrorReply, which wants the message, cannot be used.
  HttpResponse head = client.Call("HEAD", "/api/customers");
  EXPECT_EQ(head.status, 405);
  EXPECT_EQ(head.body, "");
  ExpectErrorReply(client.Call("get", "/api/customers"), 405, "Method not allowed");
  ExpectErrorReply(client.Call("DELETE", "/api/customers/"), 404, "404 page not found");
  ExpectErrorReply(client.Call("POST", "/api/customers/abc"), 404, "404 page not found");
  ExpectErrorReply(client.Call("PATCH", "/api/customers/abc"), 404, "404 page not found");
  // %3F is a question mark inside the path, not the start of a query. Straight after the slash it
  // leaves no usable id; with abc before it the request gets as far as the lookup.
  ExpectErrorReply(client.Call("GET", "/api/customers/%3Fx"), 404, "404 page not found");
  ExpectErrorReply(client.Call("GET", "/api/customers/abc%3Fx"), 404, "Customer not found");
  ExpectErrorReply(client.Call("POST", "/api/customers/import/"), 404, "404 page not found");
  HttpResponse redirect = client.Call("GET", "/api/customers//abc?x=1");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.Header("Location"), "/api/customers/abc?x=1");
  // Just server has this route, and its empty list is null instead of []. The other programs take
  // "list" for a customer id.
  HttpResponse list = client.Call("GET", "/api/customers/list");
  if (std::string(GetParam()) == "server") {
    EXPECT_EQ(list.status, 200);
    EXPECT_EQ(list.body, "{\"customers\":null}\n");
    ExpectErrorReply(client.Call("POST", "/api/customers/list"), 405, "Method not allowed");
  } else {
    ExpectErrorReply(list, 404, "Customer not found");
  }
}

TEST_P(EditionTest, BrokenDataFilesAnswer500SayingWhereAndStayUntouched) {
  Client client(GetParam());
  for (const auto& [content, fault] : std::vector<std::pair<std::string, std::string>>{
           {"", "line 1, column 1: unexpected end of the text"},
           {"x", "line 1, column 1: unexpected character 'x', expected a value"},
           {"{\"a\":1}", "line 1, column 1: expected an array"},
           {"[7]", "line 1, column 2: expected an object"},
           {"[\n  {\"customerName\": 5}\n]",
            "line 2, column 20: expected a string for customerName"},
           {R"([{"createdAt": "yesterday"}])",
            "line 1, column 16: expected an RFC 3339 time for createdAt"}}) {
    WriteFile(client.DataFile(), content);
    // The requests are valid in themselves, so the 500 can come from the file alone, and it must
    // come before any lookup of the id.
    for (const auto& [method, target, body] :
         std::vector<std::tuple<std::string, std::string, std::string>>{
             {"GET", "/api/customers", ""},
             {"POST", "/api/customers", "{}"},
             {"GET", "/api/customers/a", ""},
             {"PUT", "/api/customers/a", "{}"},
             {"DELETE", "/api/customers/a", ""}}) {
      SCOPED_TRACE(method + " " + target + " " + content);
      ExpectErrorReply(client.Call(method, target, body), 500, "./data/customers.json: " + fault);
    }
    // The list above includes writing requests, which must give up after the failed read rather
    // than replace the file.
    EXPECT_EQ(ReadFile(client.DataFile()), content);
  }
  // The file has to go first, as a directory of the same name takes its place. That must be
  // reported as a read error and not pass for a missing file.
  fs::remove(client.DataFile());
  fs::create_directories(client.DataFile());
  ExpectErrorReply(client.Call("GET", "/api/customers"), 500,
                   "read ./data/customers.json: is a directory");
}

TEST_P(EditionTest, ConcurrentCreatorsAndUpdatersLoseNothing) {
  Client client(GetParam());
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread appends to its own inner vector and no lock is
  // needed.
  std::vector<std::vector<std::string>> ids(16);
  for (int t = 0; t < 16; ++t) {
    // t is copied because the loop goes on changing it while the threads run; the client and ids
    // are shared by reference.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        HttpResponse r = client.Call(
            "POST", "/api/customers",
            R"({"customerName":"t)" + std::to_string(t) + "-" + std::to_string(i) + "\"}");
        // A failed creation is not reported here but shows later as a count below 160.
        if (r.status != 201) continue;
        std::string id = boost::json::parse(r.body).at("id").as_string().c_str();
        ids[t].push_back(id);
        // Updates mix with the other threads' creations, so a program that let two read-and-write
        // rounds overlap would lose a record or a reporter.
        client.Call("PUT", "/api/customers/" + id, R"({"reporter":"done"})");
      }
    });
  }
  for (auto& thread : threads) thread.join();
  boost::json::value all = boost::json::parse(ReadFile(client.DataFile()));
  // 16 threads with 10 customers each make 160. The file is read after the joins, when no request
  // is still under way.
  ASSERT_EQ(all.as_array().size(), 160u);
  for (const auto& c : all.as_array()) EXPECT_EQ(c.at("reporter").as_string(), "done");
}

}  // namespace
}  // namespace customer_api
