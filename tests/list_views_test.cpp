// The list screen's questions through the real program: list queries, distinct values,
// validators, the change feed and exports.

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/api_client.h"

namespace customer_api {
namespace {

namespace json = boost::json;

// A program holding a few customers, created oldest first.
class ListViewsTest : public testing::Test {
 protected:
  // Runs before each test on a new fixture, so every test has its own client and four customers
  // and may change them freely. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    client_ = std::make_unique<Client>("server");
    // Each row serves several tests: a leading "=", a comma and a leading blank are what the CSV
    // export has to escape, the empty type is a value to filter by, and "Item 10" beside "item 9"
    // tells apart letter case and number order.
    const char* customers[][3] = {
        {"张三商贸", "硬件", "=1+2 formula"},
        {"阿里巴巴", "软件", "needs, quoting"},
        {"北京 Item 10", "硬件", " blank"},
        {"北京 item 9", "", "plain"},
    };
    for (const auto& [name, type, description] : customers) {
      json::object body{{"customerName", name}, {"type", type}, {"description", description}};
      ASSERT_EQ(client_->Call("POST", "/api/customers", json::serialize(body)).status, 201);
      // Creation times a millisecond apart at least, so the listing order is known.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  // The names of a list reply, with its total in front.
  static std::string Names(const HttpResponse& reply) {
    // EXPECT and an early return, since a gtest ASSERT cannot stand in a function that returns a
    // value. The empty string then fails the caller's comparison too, instead of a parse error
    // hiding the status.
    EXPECT_EQ(reply.status, 200) << reply.body;
    if (reply.status != 200) return "";
    const json::object page = json::parse(reply.body).as_object();
    // The total counts the whole selection, not the page: page 2 of four customers, three to a
    // page, gives "4:阿里巴巴|".
    std::string names = std::to_string(page.at("total").as_int64()) + ":";
    for (const json::value& c : page.at("customers").as_array()) {
      names += std::string(c.at("customerName").as_string()) + "|";
    }
    return names;
  }

  std::unique_ptr<Client> client_;
};

TEST_F(ListViewsTest, QueriesSearchFilterAndOrder) {
  // A query string as it stands after the "?", and what Names() has to make of the reply.
  struct Case {
    std::string query;
    std::string names;
  };
  // Without a sort the newest comes first. Searches ignore case, and the two words parted by "+"
  // match separately, since "Item" stands between them in the name found. An empty "f.type=" picks
  // customers without a type rather than switching the filter off. Sorting by name puts 9 before
  // 10, and 阿里巴巴 before 北京 before 张三.
  const Case cases[] = {
      {"", "4:北京 item 9|北京 Item 10|阿里巴巴|张三商贸|"},
      {"q=ITEM", "2:北京 item 9|北京 Item 10|"},
      {"q=%E5%8C%97%E4%BA%AC+10", "1:北京 Item 10|"},
      {"q=quoting&in=customerName", "0:"},
      {"q=quoting&in=description", "1:阿里巴巴|"},
      {"f.type=%E7%A1%AC%E4%BB%B6", "2:北京 Item 10|张三商贸|"},
      {"f.type=", "1:北京 item 9|"},
      {"sort=customerName", "4:阿里巴巴|北京 item 9|北京 Item 10|张三商贸|"},
      {"sort=-customerName&page=2&pageSize=3", "4:阿里巴巴|"},
      {"sort=createdAt&pageSize=1", "4:张三商贸|"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Names(client_->Call("GET", "/api/customers?" + c.query)), c.names) << c.query;
  }
  // Names() drops the paging members, so the raw end of the body is checked: four customers at
  // three to a page make two pages. The closing brace in the pattern pins these members as the
  // last ones.
  const HttpResponse paged =
      client_->Call("GET", "/api/customers?sort=-customerName&page=2&pageSize=3");
  EXPECT_NE(paged.body.find(R"(,"page":2,"pageSize":3,"total":4,"totalPages":2})"),
            std::string::npos);
  // A member that does not exist is refused when sorted by, while a parameter with an unknown name
  // is ignored, as the next test shows.
  ExpectErrorReply(client_->Call("GET", "/api/customers?sort=nothing"), 400,
                   "Invalid list query: unknown member nothing");
  ExpectErrorReply(client_->Call("GET", "/api/followups?from.followUpTime=soon"), 400,
                   "Invalid list query: from.followUpTime is not an RFC 3339 time");
}

TEST_F(ListViewsTest, ParametersBeyondAListQueryLeaveThePageAsItWas) {
  // Bodies can be compared byte for byte because nothing is written between the calls. An empty q
  // has to mean no search, not a search that finds nothing.
  const HttpResponse plain = client_->Call("GET", "/api/customers?page=1&pageSize=2");
  for (const std::string query : {"page=1&pageSize=2&q=", "page=1&pageSize=2&other=x"}) {
    const HttpResponse same = client_->Call("GET", "/api/customers?" + query);
    EXPECT_EQ(same.body, plain.body) << query;
  }
}

TEST_F(ListViewsTest, RepliesCarryTheSnapshotsValidator) {
  // The tag of the plain list is tried against every target below: one validator stands for the
  // whole snapshot, whatever part of it or query over it a request asks for.
  const HttpResponse list = client_->Call("GET", "/api/customers");
  const std::string etag = list.Header("ETag");
  ASSERT_FALSE(etag.empty());
  const std::string id =
      std::string(json::parse(list.body).at("customers").at(0).at("id").as_string());
  const std::string targets[] = {"/api/customers", "/api/customers?q=item", "/api/customers/" + id,
                                 "/api/customers/list"};
  // A match has to give 304 with no body and the same tag again. The second request, with a tag
  // that cannot match, shows that the 304 comes from the comparison and not from the header's mere
  // presence.
  for (const std::string& target : targets) {
    const HttpResponse again = client_->Call("GET", target, "", {{"If-None-Match", etag}});
    EXPECT_EQ(again.status, 304) << target;
    EXPECT_EQ(again.body, "") << target;
    EXPECT_EQ(again.Header("ETag"), etag) << target;
    const HttpResponse other = client_->Call("GET", target, "", {{"If-None-Match", "\"x\""}});
    EXPECT_EQ(other.status, 200) << target;
  }
  // Comes after the loop, because any write makes a new snapshot and the tag held so far would no
  // longer match there.
  ASSERT_EQ(client_->Call("PUT", "/api/customers/" + id, R"({"reporter":"王五"})").status, 200);
  const HttpResponse changed =
      client_->Call("GET", "/api/customers/" + id, "", {{"If-None-Match", etag}});
  EXPECT_EQ(changed.status, 200);
  EXPECT_NE(changed.Header("ETag"), etag);
}

TEST_F(ListViewsTest, SearchesAndOrdersShowEachChangeAtOnce) {
  // Looks an identifier up in the unfiltered list. An unknown name gives an empty string, and so a
  // target without an identifier, whose step then has to fail at its status check.
  const auto id_of = [&](const std::string& name) {
    const json::value page = json::parse(client_->Call("GET", "/api/customers").body);
    for (const json::value& c : page.at("customers").as_array()) {
      if (c.at("customerName").as_string() == name) return std::string(c.at("id").as_string());
    }
    return std::string();
  };
  // A searched and sorted list asked for before, as an open screen has it.
  ASSERT_EQ(Names(client_->Call("GET", "/api/customers?q=item&sort=customerName")),
            "2:北京 item 9|北京 Item 10|");
  // One write, and the lists that have to show it straight afterwards.
  struct Step {
    std::string method;
    std::string target;
    std::string body;
    std::vector<std::pair<std::string, std::string>> lists;  // query, names
  };
  // The steps build on each other: "q=item" goes from 2 names to 3 by the rename, to 4 by the new
  // customer and back to 3 by the deletion. Both identifiers are looked up while this array is
  // built, before any step runs, so the old name is still there to be found. A renamed customer
  // keeps its place by creation time, as the "f.type" row shows.
  const Step steps[] = {
      {"PUT",
       "/api/customers/" + id_of("阿里巴巴"),
       R"({"customerName":"中关村 Item 5"})",
       {{"q=item", "3:北京 item 9|北京 Item 10|中关村 Item 5|"},
        {"sort=customerName", "4:北京 item 9|北京 Item 10|张三商贸|中关村 Item 5|"}}},
      {"POST",
       "/api/customers",
       R"({"customerName":"安徽 item 1","type":"软件"})",
       {{"q=item&sort=-customerName", "4:中关村 Item 5|北京 Item 10|北京 item 9|安徽 item 1|"},
        {"f.type=%E8%BD%AF%E4%BB%B6", "2:安徽 item 1|中关村 Item 5|"}}},
      {"DELETE",
       "/api/customers/" + id_of("北京 item 9"),
       "",
       {{"sort=customerName", "4:安徽 item 1|北京 Item 10|张三商贸|中关村 Item 5|"},
        {"q=item", "3:安徽 item 1|北京 Item 10|中关村 Item 5|"}}},
  };
  for (const Step& step : steps) {
    const HttpResponse changed = client_->Call(step.method, step.target, step.body);
    // Stops at a refused write, since the expectations of the later steps count on it.
    ASSERT_LT(changed.status, 300) << step.method << " " << changed.body;
    // No waiting or retrying here: the first read after the write's reply already has to show the
    // change.
    for (const auto& [query, names] : step.lists) {
      EXPECT_EQ(Names(client_->Call("GET", "/api/customers?" + query)), names)
          << step.method << ", then " << query;
    }
  }
}

TEST_F(ListViewsTest, DistinctValuesInTheListsOrder) {
  // Values come in the list's sort order, neither by count nor by bytes: 软件 stands before 硬件,
  // which byte order would turn round. The empty type is counted like any other value.
  const HttpResponse values = client_->Call("GET", "/api/views/customers/values?member=type");
  EXPECT_EQ(values.body,
            R"({"member":"type","values":[{"count":1,"value":""},{"count":1,"value":"软件"},)"
            R"({"count":2,"value":"硬件"}]})"
            "\n");
  // The search narrows the customers first and the limit then cuts the values: two names match,
  // and the one with 9 sorts before the one with 10.
  const HttpResponse names = client_->Call(
      "GET", "/api/views/customers/values?member=customerName&q=%E5%8C%97&in=customerName&limit=1");
  EXPECT_EQ(names.body, R"({"member":"customerName","values":[{"count":1,"value":"北京 item 9"}]})"
                        "\n");
  ExpectErrorReply(client_->Call("GET", "/api/views/customers/values"), 400,
                   "Invalid list query: member is missing");
  // Request on the program itself carries no token, unlike the client's Call.
  EXPECT_EQ(client_->program().Request("GET", "/api/views/customers/values?member=type").status,
            401);
}

TEST_F(ListViewsTest, ChangeFeedAnswersWhenAListChanges) {
  // Without "since" the feed answers with the present state. Its entry for a list equals that
  // list's ETag, so a screen can tell which of its lists is out of date.
  const HttpResponse first = client_->Call("GET", "/api/changes");
  ASSERT_EQ(first.status, 200);
  const json::object now = json::parse(first.body).as_object();
  const std::string state(now.at("state").as_string());
  EXPECT_EQ(now.at("lists").at("customers").as_string(),
            client_->Call("GET", "/api/customers").Header("ETag"));
  // A waiting request answers once a colleague's change is saved.
  std::thread colleague([this] {
    // Gives the main thread time to have its request waiting. The POST's own reply is not looked
    // at; the changed followups entry below shows that it was saved.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    client_->Call("POST", "/api/followups",
                  R"({"customerName":"张三商贸","followUpTime":"2030-01-01T09:00:00+08:00"})");
  });
  const auto asked = std::chrono::steady_clock::now();
  const HttpResponse changed = client_->Call("GET", "/api/changes?since=" + state);
  // Joined before the checks, as destroying a thread that is still joinable ends the whole test
  // program. The time measured therefore covers the colleague's 300 ms as well.
  colleague.join();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(3));
  const json::object after = json::parse(changed.body).as_object();
  EXPECT_NE(after.at("state").as_string(), state);
  // The follow-up names a customer, yet only the followups entry may move; otherwise every open
  // customer list would reload for nothing.
  EXPECT_EQ(after.at("lists").at("customers"), now.at("lists").at("customers"));
  EXPECT_NE(after.at("lists").at("followups"), now.at("lists").at("followups"));
  EXPECT_EQ(client_->program().Request("GET", "/api/changes").status, 401);
}

TEST_F(ListViewsTest, ExportsTheSelectionFormulaSafe) {
  // Labels are parted by line breaks and belong to the columns in order. No customer here has a
  // reporter, so the optional column goes, and its label "R" with it.
  const HttpResponse csv =
      client_->Call("GET",
                    "/api/views/customers/export?format=csv&sort=customerName&columns=customerName,"
                    "description,reporter&labels=%E5%90%8D%0ADescription%0AR&optional=reporter");
  ASSERT_EQ(csv.status, 200);
  EXPECT_EQ(csv.Header("Content-Type"), "text/csv; charset=utf-8");
  // A comma or a leading blank puts the field in quotes, and a leading "=" gets an apostrophe so
  // that a spreadsheet shows it as text.
  EXPECT_EQ(csv.body,
            "\xEF\xBB\xBF"
            "名,Description\r\n"
            "阿里巴巴,\"needs, quoting\"\r\n"
            "北京 item 9,plain\r\n"
            "北京 Item 10,\" blank\"\r\n"
            "张三商贸,'=1+2 formula\r\n");
  // Nothing matches "zz", and the export still has to be a workbook: XLSX is a ZIP archive, which
  // begins with "PK".
  const HttpResponse xlsx =
      client_->Call("GET", "/api/views/customers/export?format=xlsx&columns=customerName&q=zz");
  ASSERT_EQ(xlsx.status, 200);
  EXPECT_EQ(xlsx.body.substr(0, 2), "PK");
  ExpectErrorReply(client_->Call("GET", "/api/views/customers/export?format=pdf"), 400,
                   "Invalid list query: format is csv or xlsx");
}

// An export larger than the pieces the server sends it in: the CSV arrives whole, byte for byte,
// and the XLSX reads back through the import into another program.
TEST_F(ListViewsTest, ALargeExportStreamsWholeAndImportsBack) {
  // The byte order mark needs a literal of its own: joined to the next one, the "c" of
  // customerName would be read as a further hex digit of the last escape. Without labels the
  // header shows the member names.
  std::string expected_csv =
      "\xEF\xBB\xBF"
      "customerName,description\r\n";
  // A fixed start gives the same digits in every run: 27 becomes 1864864, and later products wrap
  // around, which is well defined for an unsigned type.
  std::uint32_t noise = 27;
  for (int i = 0; i < 40; ++i) {
    // Numbers from 100 to 139 keep one width, so sorting by name gives the order of creation, in
    // which the expected text is put together.
    const std::string name = "导出 " + std::to_string(100 + i);
    // Digits that do not compress away, so that the XLSX too spans several pieces.
    std::string description = i % 3 == 0 ? "=SUM(A1) " : "说明 ";
    while (description.size() < 20000) description += std::to_string(noise = noise * 69069 + 1);
    json::object body{{"customerName", name}, {"description", description}};
    // Every second customer has no version, so the import has to keep empty cells in their column.
    // A value such as "2.10" also shows whether a cell was read as text, since a number would come
    // back as 2.1.
    if (i % 2 == 0) body["version"] = "2." + std::to_string(i);
    ASSERT_EQ(client_->Call("POST", "/api/customers", json::serialize(body)).status, 201);
    expected_csv += name + "," + (i % 3 == 0 ? "'" : "") + description + "\r\n";
  }
  // Ends in "columns=" for each export to add its own. The search leaves out the fixture's four
  // customers.
  const std::string query = "q=%E5%AF%BC%E5%87%BA&sort=customerName&columns=";
  const HttpResponse csv = client_->Call(
      "GET", "/api/views/customers/export?format=csv&" + query + "customerName,description");
  ASSERT_EQ(csv.status, 200);
  EXPECT_EQ(csv.Header("Transfer-Encoding"), "chunked");
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both texts, some 800 kB each, on a
  // failure.
  EXPECT_TRUE(csv.body == expected_csv) << "CSV of " << csv.body.size() << " bytes differs";

  // The labels say nothing about the members, so the import has to go by the position of the
  // columns.
  const HttpResponse xlsx = client_->Call(
      "GET", "/api/views/customers/export?format=xlsx&" + query +
                 "customerName,version,description,solution,type&labels=a%0Ab%0Ac%0Ad%0Ae");
  ASSERT_EQ(xlsx.status, 200);
  // Guards the test's own premise: a file that shrank below 256 KiB would no longer show much
  // about streaming.
  ASSERT_GT(xlsx.body.size(), std::size_t{256} << 10);
  Client other("server");
  const ImportForm form("export.xlsx", xlsx.body);
  const HttpResponse imported =
      other.Call("POST", "/api/customers/import", form.body, {{"Content-Type", form.content_type}});
  ASSERT_EQ(imported.status, 200) << imported.body;
  // Reads the program's data file rather than the API, and keeps only three members, leaving aside
  // those such as the identifier that belong to one program. Sorting makes the order in the file
  // irrelevant.
  auto members = [](const Client& client) {
    std::vector<std::string> texts;
    const json::value all = json::parse(ReadFile(client.DataFile()));
    for (const json::value& c : all.as_array()) {
      if (!c.at("customerName").as_string().starts_with("导出")) continue;
      texts.push_back(std::string(c.at("customerName").as_string()) + "|" +
                      std::string(c.at("version").as_string()) + "|" +
                      std::string(c.at("description").as_string()));
    }
    std::sort(texts.begin(), texts.end());
    return texts;
  };
  const std::vector<std::string> exported = members(*client_);
  // Without this count, two empty lists would pass the comparison below.
  EXPECT_EQ(exported.size(), 40u);
  EXPECT_TRUE(members(other) == exported);
}

}  // namespace
}  // namespace customer_api
