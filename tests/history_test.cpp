// The history through the real programs: entries appear with the changes that make them (and
// only with those), by the acting user; the recycle bin restores records as they were; undo
// refuses records changed since; bulk deletes and imports are one change group each; a hand
// edit is a change by "file"; and after kill -9 under concurrent writers the history and the
// data file agree.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <map>
#include <set>
#include <thread>

#include "tests/api_client.h"

namespace customer_api {
namespace {

namespace json = boost::json;

// A body that is not JSON makes the parser throw, which ends the test as a failure.
json::value Json(const HttpResponse& r) { return json::parse(r.body); }

std::string Text(const json::value& v) { return std::string(v.as_string()); }

// Entries come newest first, so callers read index 0 as the latest change.
json::array History(const Client& client, const std::string& type, const std::string& id) {
  HttpResponse r = client.Call("GET", "/api/history?type=" + type + "&id=" + id);
  EXPECT_EQ(r.status, 200) << r.body;
  return Json(r).at("entries").as_array();
}

// Uses EXPECT because the fatal ASSERT forms only work in functions returning void. A refused
// creation is therefore reported here before the identifier is looked up.
std::string CreateCustomer(const Client& client, const std::string& body) {
  HttpResponse r = client.Call("POST", "/api/customers", body);
  EXPECT_EQ(r.status, 201) << r.body;
  return Text(Json(r).at("id"));
}

// The history's lines of one store, read from its segment files in order.
std::vector<json::value> Lines(const fs::path& workdir, const std::string& name) {
  // Stays empty when no history folder exists yet, so the caller gets no lines rather than an
  // error.
  std::vector<fs::path> segments;
  const fs::path folder = workdir / "data" / "history";
  if (fs::exists(folder)) {
    for (const auto& entry : fs::directory_iterator(folder)) {
      // The dash is part of the match, so a store whose name merely begins with the same letters
      // is left out.
      if (entry.path().filename().string().starts_with(name + "-")) segments.push_back(entry);
    }
  }
  // A directory iterator gives no order, and Replay depends on the lines coming in the order they
  // were written. That works as long as segment names sort in that order.
  std::sort(segments.begin(), segments.end());
  std::vector<json::value> lines;
  for (const fs::path& segment : segments) {
    std::istringstream in(ReadFile(segment));
    // Each line is parsed by itself, so a half-written line left by a crash throws here instead of
    // being skipped.
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
  }
  return lines;
}

// The records the committed history leaves, by identifier, replayed from nothing.
std::map<std::string, json::value> Replay(const std::vector<json::value>& lines) {
  std::map<std::string, json::value> records;
  // Points into the caller's lines, which stay unchanged during the replay. Entries wait here
  // until their commit line arrives and touch no record before that.
  std::vector<const json::object*> pending;
  for (const json::value& line : lines) {
    const json::object& o = line.as_object();
    // A line with "committed" applies the waiting entries in order. A line with "time" is an
    // entry, and a line with neither is passed over.
    if (o.contains("committed")) {
      for (const json::object* entry : pending) {
        const std::string id = Text(entry->at("id"));
        // A null "after" stands for a deletion. Otherwise "after" is the whole record, so the last
        // entry for an identifier wins: create, update, delete leaves nothing.
        if (entry->at("after").is_null()) {
          records.erase(id);
        } else {
          records[id] = entry->at("after");
        }
      }
      pending.clear();
    } else if (o.contains("time")) {
      pending.push_back(&o);
    }
  }
  EXPECT_TRUE(pending.empty()) << "entries left without their commit";
  return records;
}

// Keyed by identifier, so comparing two results ignores the order of records in the file. A
// missing file counts as an empty store.
std::map<std::string, json::value> Stored(const fs::path& data_file) {
  std::map<std::string, json::value> records;
  if (!fs::exists(data_file)) return records;
  const json::value file = json::parse(ReadFile(data_file));
  for (const json::value& record : file.as_array()) {
    records[Text(record.at("id"))] = record;
  }
  return records;
}

class HistoryTest : public ::testing::TestWithParam<const char*> {};

// The two programs differ in what the tests expect: with server-basic, entries carry no user name
// and there are no follow-ups.
INSTANTIATE_TEST_SUITE_P(Programs, HistoryTest, ::testing::Values("server", "server-basic"),
                         testing_support::ProgramTestName());

TEST_P(HistoryTest, EachChangeHasItsEntryByItsUserAndAFailedOneNone) {
  const std::string program = GetParam();
  const std::string user = program == "server-basic" ? "" : "admin";
  Client client(program);
  const std::string id = CreateCustomer(client, R"({"customerName":"甲","intendedProduct":"1"})");
  ASSERT_EQ(client.Call("PUT", "/api/customers/" + id, R"({"intendedProduct":"2"})").status, 200);
  // No change, no entry: an unknown record, and a record set to what it holds.
  ASSERT_EQ(client.Call("PUT", "/api/customers/nobody", R"({"version":"3"})").status, 200);
  ASSERT_EQ(client.Call("DELETE", "/api/customers/" + id).status, 200);

  const json::array entries = History(client, "customers", id);
  // Three entries for the create, the update and the delete. The PUT to "nobody" answers 200 but
  // adds none.
  ASSERT_EQ(entries.size(), 3u);
  std::vector<std::string> actions;
  for (const json::value& e : entries) {
    actions.push_back(Text(e.at("action")));
    EXPECT_EQ(e.at("user"), user.c_str());
    EXPECT_EQ(e.at("type"), "customers");
  }
  EXPECT_EQ(actions, (std::vector<std::string>{"delete", "update", "create"}));
  // Only the member that differs is listed, with its old and new value; customerName is absent
  // because it did not change.
  EXPECT_EQ(entries[1].at("changes"),
            json::parse(R"([{"member":"intendedProduct","before":"1","after":"2"}])"));
  EXPECT_TRUE(entries[0].at("after").is_null());
  // The deletion keeps the record as it last stood, so the value is "2" from the update and not
  // "1" from the creation.
  EXPECT_EQ(entries[0].at("before").at("intendedProduct"), "2");
  EXPECT_TRUE(History(client, "customers", "nobody").empty());

  // A change the store refuses (its file does not read) leaves the history as it was.
  const std::size_t lines = Lines(client.program().workdir(), "customers").size();
  // Cut off in the middle of a value, so the store cannot parse its own file and the POST must
  // fail with 500.
  WriteFile(client.DataFile(), "[{\"id\":");
  EXPECT_EQ(client.Call("POST", "/api/customers", R"({"customerName":"乙"})").status, 500);
  EXPECT_EQ(Lines(client.program().workdir(), "customers").size(), lines);
  // The data file keeps the records' own form: the history adds no member to them.
  WriteFile(client.DataFile(), "[]");
  const std::string again = CreateCustomer(client, R"({"customerName":"丙"})");
  // The exact count catches any additional member. A change to the customer record's own form has
  // to change this number too.
  EXPECT_EQ(Stored(client.DataFile()).at(again).as_object().size(), 11u);
}

TEST_P(HistoryTest, RecycleBinRestoresACustomerWithItsFollowUps) {
  const std::string program = GetParam();
  Client client(program);
  const bool follow_ups = program == "server";
  const std::string id = CreateCustomer(client, R"({"customerName":"甲","version":"1"})");
  const std::string kept = CreateCustomer(client, R"({"customerName":"乙"})");
  // Taken before the deletion, to compare with both the recycle bin's copy and the restored
  // record.
  const json::value before = Stored(client.DataFile()).at(id);
  std::string follow_up;
  if (follow_ups) {
    // The follow-up refers to the customer by name, 甲, and not by identifier.
    HttpResponse r = client.Call(
        "POST", "/api/followups",
        R"({"customerName":"甲","dealStatus":"洽谈","followUpTime":"2030-01-02T03:04:05Z"})");
    ASSERT_EQ(r.status, 201) << r.body;
    follow_up = Text(Json(r).at("id"));
  }
  // Two identifiers are sent but "missing" matches no record, so the reply counts one deletion and
  // the request still succeeds.
  HttpResponse deleted =
      client.Call("POST", "/api/bulk/delete",
                  R"({"type":"customers","ids":[")" + id + R"(","missing"],"followups":true})");
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(Json(deleted).at("deleted"), 1);
  EXPECT_EQ(Json(deleted).at("followupsDeleted"), follow_ups ? 1 : 0);
  EXPECT_EQ(client.Call("GET", "/api/customers/" + id).status, 404);
  EXPECT_EQ(client.Call("GET", "/api/customers/" + kept).status, 200);

  HttpResponse bin = client.Call("GET", "/api/recycle-bin?type=customers");
  ASSERT_EQ(bin.status, 200) << bin.body;
  const json::array items = Json(bin).at("items").as_array();
  // The follow-up deleted along with the customer is a count on the customer's item, not a second
  // item in this list.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].at("id"), id.c_str());
  EXPECT_EQ(items[0].at("before"), before);
  EXPECT_EQ(items[0].at("followups"), follow_ups ? 1 : 0);

  HttpResponse restored =
      client.Call("POST", "/api/recycle-bin/restore",
                  R"({"type":"customers","id":")" + id + R"(","followups":true})");
  ASSERT_EQ(restored.status, 200) << restored.body;
  // The count covers the customer and its follow-up: 2 for server, 1 for server-basic.
  EXPECT_EQ(Json(restored).at("restored"), follow_ups ? 2 : 1);
  // Back with its identifier and creation time, byte for byte as it was.
  EXPECT_EQ(Stored(client.DataFile()).at(id), before);
  if (follow_ups) {
    EXPECT_EQ(client.Call("GET", "/api/followups/" + follow_up).status, 200);
  }
  EXPECT_TRUE(
      Json(client.Call("GET", "/api/recycle-bin?type=customers")).at("items").as_array().empty());
  // The first restore emptied the bin, so a second one finds nothing and answers 404 rather than
  // storing the record twice.
  EXPECT_EQ(
      client
          .Call("POST", "/api/recycle-bin/restore", R"({"type":"customers","id":")" + id + R"("})")
          .status,
      404);
  // A restore is a change of its own and becomes the newest entry; it does not erase the deletion
  // before it.
  EXPECT_EQ(Text(History(client, "customers", id)[0].at("action")), "restore");
}

TEST_P(HistoryTest, UndoPutsAGroupBackAndRefusesRecordsChangedSince) {
  Client client(GetParam());
  std::vector<std::string> ids;
  for (const char* name : {"甲", "乙", "丙"}) {
    ids.push_back(CreateCustomer(client, std::string(R"({"customerName":")") + name + "\"}"));
  }
  // Holds all three records, so the later comparison also shows that the customer outside the
  // group was left alone.
  const auto before = Stored(client.DataFile());
  // One bulk delete, one group: undone at once.
  HttpResponse deleted =
      client.Call("POST", "/api/bulk/delete",
                  R"({"type":"customers","ids":[")" + ids[0] + R"(",")" + ids[1] + R"("]})");
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  // No group was named in the request, so the server made one and returned it.
  const std::string group = Text(Json(deleted).at("group"));
  HttpResponse undone = client.Call("POST", "/api/history/undo", R"({"group":")" + group + R"("})");
  ASSERT_EQ(undone.status, 200) << undone.body;
  EXPECT_EQ(Json(undone).at("undone"), 2);
  EXPECT_EQ(Stored(client.DataFile()), before);

  // An edit in a group the screen named, then another edit: the first is not undone over it.
  const std::string named = "0123456789abcdef0123456789abcdef";
  ASSERT_EQ(client
                .Call("PUT", "/api/customers/" + ids[0], R"({"version":"2"})",
                      {{"X-Change-Group", named}})
                .status,
            200);
  ASSERT_EQ(client
                .Call("PUT", "/api/customers/" + ids[1], R"({"version":"2"})",
                      {{"X-Change-Group", named}})
                .status,
            200);
  // Sent without the header, so this edit stays outside the named group and makes the first
  // customer newer than the group's entry for it.
  ASSERT_EQ(client.Call("PUT", "/api/customers/" + ids[0], R"({"version":"3"})").status, 200);
  const std::string undo_named = R"({"group":")" + named + R"("})";
  HttpResponse refused = client.Call("POST", "/api/history/undo", undo_named);
  // One changed record refuses the whole undo. The second customer could have been put back but
  // still has version "2" afterwards, so nothing is undone in part.
  ASSERT_EQ(refused.status, 409) << refused.body;
  EXPECT_EQ(Json(refused).at("changed"),
            json::parse(R"([{"type":"customers","id":")" + ids[0] + R"("}])"));
  EXPECT_EQ(Stored(client.DataFile()).at(ids[1]).at("version"), "2");
  // With skipChanged the group is undone where it can be: the second customer returns to its empty
  // version, while the first keeps the later "3".
  HttpResponse rest = client.Call("POST", "/api/history/undo",
                                  R"({"group":")" + named + R"(","skipChanged":true})");
  ASSERT_EQ(rest.status, 200) << rest.body;
  EXPECT_EQ(Json(rest).at("undone"), 1);
  EXPECT_EQ(Stored(client.DataFile()).at(ids[1]).at("version"), "");
  EXPECT_EQ(Stored(client.DataFile()).at(ids[0]).at("version"), "3");
  // A reassignment of many (here: to nobody) is one group, undone at once.
  ASSERT_EQ(client.Call("PUT", "/api/customers/" + ids[2], R"({"owner":"王五"})").status, 200);
  const std::string reassigned = "fedcba9876543210fedcba9876543210";
  HttpResponse reassign =
      client.Call("POST", "/api/customers/reassign",
                  R"({"ids":[")" + ids[1] + R"(",")" + ids[2] + R"("],"owner":""})",
                  {{"X-Change-Group", reassigned}});
  ASSERT_EQ(reassign.status, 200) << reassign.body;
  // Assigning to nobody removes the member instead of storing an empty text.
  EXPECT_FALSE(Stored(client.DataFile()).at(ids[2]).as_object().contains("owner"));
  HttpResponse back =
      client.Call("POST", "/api/history/undo", R"({"group":")" + reassigned + R"("})");
  ASSERT_EQ(back.status, 200) << back.body;
  // Two customers were named, but the second never had an owner, so only the third really changed
  // and only that change is undone.
  EXPECT_EQ(Json(back).at("undone"), 1);
  EXPECT_EQ(Stored(client.DataFile()).at(ids[2]).at("owner"), "王五");
  // The identifier has the right form but names no group, which gives 404. A body that is not an
  // object gives 400.
  EXPECT_EQ(
      client.Call("POST", "/api/history/undo", R"({"group":"ffffffffffffffffffffffffffffffff"})")
          .status,
      404);
  EXPECT_EQ(client.Call("POST", "/api/history/undo", "[1]").status, 400);
}

TEST_P(HistoryTest, AnImportIsOneGroupAndAHandEditIsAChangeByFile) {
  Client client(GetParam());
  HttpResponse imported = Upload(
      client, "leads.csv", "客户名称,意向产品,版本,问题描述\r\n甲,CRM,1,d1\r\n乙,ERP,2,d2\r\n");
  ASSERT_EQ(imported.status, 200) << imported.body;
  const auto stored = Stored(client.DataFile());
  ASSERT_EQ(stored.size(), 2u);
  // The map's first identifier may belong to either row of the file. Both rows share one group, so
  // either entry leads to it.
  const json::array entries = History(client, "customers", stored.begin()->first);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].at("action"), "import");
  HttpResponse undone = client.Call("POST", "/api/history/undo",
                                    R"({"group":")" + Text(entries[0].at("group")) + R"("})");
  ASSERT_EQ(undone.status, 200) << undone.body;
  EXPECT_EQ(Json(undone).at("undone"), 2);
  EXPECT_TRUE(Stored(client.DataFile()).empty());
  // Undoing an import's records leaves them out of the recycle bin; undoing the undo brings
  // them back.
  EXPECT_TRUE(
      Json(client.Call("GET", "/api/recycle-bin?type=customers")).at("items").as_array().empty());
  // The undo reply names the undo's own group, which can be undone like any other.
  ASSERT_EQ(client
                .Call("POST", "/api/history/undo",
                      R"({"group":")" + Text(Json(undone).at("group")) + R"("})")
                .status,
            200);
  // The whole map is compared, so the records must return under their old identifiers and not as
  // new ones.
  EXPECT_EQ(Stored(client.DataFile()), stored);

  // Written beside the server, as the README tells: a new file renamed over the old one.
  const std::string id = stored.begin()->first;
  std::string text = ReadFile(client.DataFile());
  // The text searched for is 12 characters long, including the space after the colon and the
  // opening quote. Inserting at +12 therefore lands at the start of the value, so "1" becomes
  // "手改1".
  const std::size_t at = text.find("\"version\": \"");
  ASSERT_NE(at, std::string::npos);
  text.insert(at + 12, "手改");
  WriteFile(client.DataFile().string() + ".new", text);
  // The rename swaps the complete file in one step, so the server cannot read one that is half
  // written.
  fs::rename(client.DataFile().string() + ".new", client.DataFile());
  ASSERT_EQ(client.Call("GET", "/api/customers").status, 200);
  // The text search hit whichever record stands first in the file, which need not be the first by
  // identifier, so the edited record is found by its new value.
  std::string edited_id;
  for (const auto& [record_id, record] : Stored(client.DataFile())) {
    if (Text(record.at("version")).starts_with("手改")) edited_id = record_id;
  }
  ASSERT_FALSE(edited_id.empty());
  const json::array edited = History(client, "customers", edited_id);
  ASSERT_FALSE(edited.empty());
  EXPECT_EQ(edited[0].at("user"), "file");
  EXPECT_EQ(edited[0].at("action"), "update");
  // One member was edited, so the comparison with the last known record must yield exactly one
  // change.
  EXPECT_EQ(edited[0].at("changes").as_array().size(), 1u);
}

// kill -9 at a moment while four clients create and change records: once started again, the
// committed history replays to exactly the records of the data file.
TEST(HistoryCrashTest, HistoryAndDataFileAgreeAfterKill) {
  Client client("server");
  const fs::path workdir = client.program().workdir();
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run. The rest
    // is shared by reference, so the threads must be joined before these variables go away.
    writers.emplace_back([&, t] {
      for (int i = 0; i < 200 && !stop; ++i) {
        HttpResponse r = client.Call(
            "POST", "/api/customers",
            R"({"customerName":"w)" + std::to_string(t) + "-" + std::to_string(i) + "\"}");
        // Every third customer is updated and every sixth also deleted: 0 gets all three changes,
        // 3 only the first two. The kill can thus fall among creates, updates and deletes.
        if (r.status == 201 && i % 3 == 0) {
          const std::string id = Text(Json(r).at("id"));
          client.Call("PUT", "/api/customers/" + id, R"({"version":"x"})");
          if (i % 2 == 0) client.Call("DELETE", "/api/customers/" + id);
        }
      }
    });
  }
  // Gives the writers time to store something; where exactly the kill falls is left open.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  client.program().Kill(SIGKILL);
  // The process is waited for before the writers are stopped, so it dies while they are still
  // sending.
  client.program().Wait();
  stop = true;
  for (std::thread& writer : writers) writer.join();

  // Started in the same working folder, so start-up meets whatever the kill left in the history
  // and the data file.
  auto again = testing_support::Program::Start("server", kAccount, workdir.string());
  ASSERT_NE(again, nullptr);
  // A read settles nothing more: start-up already did.
  again->Request("GET", "/api/schema");
  // Ends the program before its files are read, so nothing writes to them during the comparison.
  again.reset();
  const auto replayed = Replay(Lines(workdir, "customers"));
  const auto stored = Stored(workdir / "data" / "customers.json");
  // Without this, two empty results would agree and the test would prove nothing.
  EXPECT_GT(stored.size(), 0u);
  EXPECT_EQ(replayed.size(), stored.size());
  EXPECT_TRUE(replayed == stored);
}

}  // namespace
}  // namespace customer_api
