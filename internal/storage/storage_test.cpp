/*
 * Runs the customer and follow-up stores against real JSON files in a temporary folder and checks
 * both what the calls return and the bytes left on disk. Tests usually seed a file with literal
 * JSON, act through a store, then read back through a second store or straight from the file, so a
 * result held only in memory would not pass. The fixtures share the folder, the file path and a
 * settable clock, which makes written times predictable. The basic edition serves in many tests as
 * a plain view of file order, because the other edition sorts its listing. Two tests need no file
 * and compare the ordering function with a direct version of the exchange procedure.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <numeric>
#include <random>
#include <regex>

#include "internal/storage/customer_storage.h"
#include "internal/storage/followup_storage.h"
#include "internal/storage/import_log.h"
#include "internal/storage/json_file_store.h"

namespace storage {
namespace {

namespace fs = std::filesystem;
using clock_time::ParseRFC3339;
using clock_time::Time;

// Binary mode keeps the bytes as stored, so comparisons are exact. A file that cannot be opened
// reads as "", the same as an empty one; tests that care about the difference use fs::exists.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces whatever the file held. The stream is a temporary that closes at the end of the
// statement, so the text is on disk before the next store call.
void WriteFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Gives each test a folder of its own. The "data" folder inside it is deliberately not created, so
// a test starts with no file until it writes one or a store does.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/store-test-XXXXXX";
    folder_ = ::mkdtemp(pattern);
    file_ = folder_ / "data" / "customers.json";
  }
  void TearDown() override { fs::remove_all(folder_); }

  // Builds a new store on each call, with the path file_ has at that moment. The clock reads now_
  // through the fixture, so the store must not be used after the test object is gone.
  std::unique_ptr<CustomerStorage> Customers(models::Edition edition = models::Edition::kServer) {
    return NewCustomerStorage(file_.string(), edition, [this] { return now_; });
  }

  fs::path folder_;
  fs::path file_;
  // The half second and the +08:00 offset are there to show that stored times keep their fraction
  // and their zone instead of being turned into UTC.
  Time now_ = *ParseRFC3339("2024-05-01T09:30:00.5+08:00");
};

// A missing file counts as an empty list. Reading it, or deleting an unknown id, succeeds and
// creates nothing; the first record created makes the folder and the file.
TEST_F(StoreTest, MissingFileReadsEmptyAndFirstCreationMakesFolderAndFile) {
  auto store = Customers();
  std::vector<models::Customer> all;
  ASSERT_TRUE(store->GetAllCustomers(&all).ok());
  EXPECT_TRUE(all.empty());
  EXPECT_FALSE(fs::exists(file_.parent_path()));
  EXPECT_TRUE(store->DeleteCustomer("x").ok());
  EXPECT_FALSE(fs::exists(file_.parent_path()));

  models::Customer c;
  c.CustomerName = "A&B <x>";
  std::string id;
  ASSERT_TRUE(store->CreateCustomer(c, &id).ok());
  // The pattern adds up to 12 + 1 + 3 + 1 + 15 = 32 lowercase hex digits: a random (version 4)
  // UUID without hyphens, with the version digit 4 in place 13 and the variant digit in place 17.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}")));
  EXPECT_EQ(fs::status(file_.parent_path()).permissions() & fs::perms::all,
            fs::perms(0755) & ~fs::perms(::umask(::umask(0))));
  EXPECT_EQ(fs::status(file_).permissions() & fs::perms::all, fs::perms(0644));
  EXPECT_EQ(ReadFile(file_), "[\n  {\n    \"id\": \"" + id +
                                 "\",\n    \"createdAt\": \"2024-05-01T09:30:00.5+08:00\",\n"
                                 "    \"customerName\": \"A\\u0026B \\u003cx\\u003e\",\n"
                                 "    \"intendedProduct\": \"\",\n    \"version\": \"\",\n"
                                 "    \"description\": \"\",\n    \"solution\": \"\",\n"
                                 "    \"type\": \"\",\n    \"module\": \"\",\n"
                                 "    \"statusProgress\": \"\",\n    \"reporter\": \"\"\n  }\n]");
  // The escapes belong to the file only; a record read through the store has the plain characters
  // again.
  std::optional<models::Customer> read;
  ASSERT_TRUE(store->GetCustomerByID(id, &read).ok());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->CustomerName, "A&B <x>");

  ASSERT_TRUE(store->DeleteCustomer(id).ok());
  // Deleting the last record leaves an empty array, not a missing or empty file; an empty file
  // would be refused as corrupt.
  EXPECT_EQ(ReadFile(file_), "[]");
}

// An existing file that does not parse must stop writes as well as reads, otherwise a save would
// replace the user's data with a fresh list. The cases cover an empty file, text that is not JSON,
// text after the array, a wrong outer type, a wrong element type, a bad time and a number in a
// string member.
TEST_F(StoreTest, UnreadableContentFailsEveryOperationAndIsNeverOverwritten) {
  for (const std::string content :
       {"", "x", "[{}] x", "{}", "[1]", "[{\"createdAt\":\"2024\"}]", "[{\"customerName\":5}]"}) {
    WriteFile(file_, content);
    auto store = Customers();
    std::vector<models::Customer> all;
    EXPECT_EQ(store->GetAllCustomers(&all).code(), StatusCode::kCorrupt) << content;
    EXPECT_EQ(store->CreateCustomer(models::Customer()).code(), StatusCode::kCorrupt) << content;
    EXPECT_EQ(store->UpdateCustomer("a", {}).code(), StatusCode::kCorrupt) << content;
    bool exists;
    EXPECT_EQ(store->CustomerExists(models::Customer(), &exists).code(), StatusCode::kCorrupt)
        << content;
    // Checked after the create and the update, so neither may have touched the file before finding
    // it unreadable.
    EXPECT_EQ(ReadFile(file_), content);
  }
}

TEST_F(StoreTest, NullContentIsAnEmptyListAndNullElementsAreEmptyRecords) {
  WriteFile(file_, " null \n");
  auto store = Customers();
  std::vector<models::Customer> all;
  ASSERT_TRUE(store->GetAllCustomers(&all).ok());
  EXPECT_TRUE(all.empty());
  // The same store must notice that the file was replaced from outside. Member names match in any
  // letter case, the unknown member "extra" is ignored, and the null element still takes a place
  // in the list.
  WriteFile(file_, "[null, {\"ID\": \"k\", \"CUSTOMERNAME\": \"n\", \"extra\": 1}]");
  ASSERT_TRUE(store->GetAllCustomers(&all).ok());
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].ID, "");
  EXPECT_TRUE(all[0].CreatedAt.IsZero());
  EXPECT_EQ(all[1].ID, "k");
  EXPECT_EQ(all[1].CustomerName, "n");
}

// P and Q are the same instant, since 08:00+08:00 is 00:00Z, and S has no time, which sorts as the
// earliest. Comparing the first place with each later one exchanges P and R, giving R, Q, P, S. A
// stable sort would give RPQS, so this pins how ties fall.
TEST_F(StoreTest, ListingOrdersByTheExchangeProcedure) {
  WriteFile(file_, R"([{"id":"P","createdAt":"2024-01-01T00:00:00Z"},
                       {"id":"Q","createdAt":"2024-01-01T08:00:00+08:00"},
                       {"id":"R","createdAt":"2024-01-02T00:00:00Z"},
                       {"id":"S"}])");
  std::vector<models::Customer> all;
  ASSERT_TRUE(Customers()->GetAllCustomers(&all).ok());
  std::string order;
  for (const auto& c : all) order += c.ID;
  EXPECT_EQ(order, "RQPS");
  // The basic edition returns records in file order, which is why other tests use it to look at
  // positions.
  ASSERT_TRUE(Customers(models::Edition::kServerBasic)->GetAllCustomers(&all).ok());
  order.clear();
  for (const auto& c : all) order += c.ID;
  EXPECT_EQ(order, "PQRS");
}

TEST(ExchangeOrderTest, MatchesTheProcedureOnRandomLists) {
  // A fixed seed makes a failing round repeatable; the round number in the message identifies it.
  std::mt19937 random(7);
  for (int round = 0; round < 3000; ++round) {
    std::vector<Time> times;
    // The first 2000 rounds have 0 to 11 entries, which includes empty and single lists; the rest
    // have up to 299.
    const int size = static_cast<int>(random() % (round < 2000 ? 12 : 300));
    // Times fall on whole seconds from 0 to spread - 1. A small spread forces many equal times,
    // and only equal times tell the exchange procedure apart from an ordinary sort.
    const int spread = 1 + static_cast<int>(random() % (round % 3 == 0 ? 400 : 20));
    for (int i = 0; i < size; ++i) times.push_back(Time::FromUnix(random() % spread, 0, 0));
    // Files usually hold records in the order they were made, oldest first.
    if (round % 5 == 0) {
      std::sort(times.begin(), times.end(), [](Time a, Time b) { return a.Before(b); });
    }
    // The reference result holds indexes into times, not the times themselves, so entries with
    // equal times can still be told apart.
    std::vector<std::size_t> expected(times.size());
    std::iota(expected.begin(), expected.end(), 0);
    // Written as i + 1 < size because size - 1 would wrap around for an empty list.
    for (std::size_t i = 0; i + 1 < expected.size(); ++i) {
      for (std::size_t j = i + 1; j < expected.size(); ++j) {
        // The comparison is strict: equal times are not exchanged directly, but an exchange with a
        // later entry can still carry one past another.
        if (times[expected[i]].Before(times[expected[j]])) std::swap(expected[i], expected[j]);
      }
    }
    EXPECT_EQ(ExchangeOrder(times), expected) << "round " << round;
    // The second argument must not affect the outcome: the order has to be the same with its
    // default and with 0.
    EXPECT_EQ(ExchangeOrder(times, 0), expected) << "round " << round << ", run as it is";
  }
}

TEST(ExchangeOrderTest, ReordersRecords) {
  std::vector<std::pair<char, Time>> list = {{'P', Time::FromUnix(1, 0, 0)},
                                             {'Q', Time::FromUnix(1, 0, 3600)},
                                             {'R', Time::FromUnix(2, 0, 0)}};
  // The records themselves are moved here, by a time the callback picks out. P at the front is
  // exchanged with R at the end, which leaves Q ahead of P.
  OrderLatestFirst(list, [](const auto& p) { return p.second; });
  EXPECT_EQ(std::string() + list[0].first + list[1].first + list[2].first, "RQP");
}

// An update member that is set is applied even when it is empty, so the name is cleared, while an
// unset one such as the version keeps its stored value. With a repeated id only the first record
// changes.
TEST_F(StoreTest, UpdateAppliesPresentMembersToTheFirstMatchOnly) {
  WriteFile(file_,
            R"([{"id":"a","customerName":"one","version":"v"},{"id":"a","customerName":"two"}])");
  auto store = Customers();
  models::UpdateCustomerRequest change;
  change.CustomerName = "";
  change.Reporter = "me";
  ASSERT_TRUE(store->UpdateCustomer("a", change).ok());
  std::vector<models::Customer> all;
  // File order is needed here so that index 0 is the record that was updated.
  ASSERT_TRUE(Customers(models::Edition::kServerBasic)->GetAllCustomers(&all).ok());
  EXPECT_EQ(all[0].CustomerName, "");
  EXPECT_EQ(all[0].Version, "v");
  EXPECT_EQ(all[0].Reporter, "me");
  EXPECT_EQ(all[1].CustomerName, "two");
  // The seeded records had no createdAt; saving writes the zero time out in full instead of
  // leaving the member out.
  EXPECT_NE(ReadFile(file_).find("\"createdAt\": \"0001-01-01T00:00:00Z\""), std::string::npos);

  const std::string before = ReadFile(file_);
  // An unknown id is not an error, and the file stays as it was.
  ASSERT_TRUE(store->UpdateCustomer("missing", change).ok());
  EXPECT_EQ(ReadFile(file_), before);
}

// The server edition compares the description alone, so a different name still counts as a
// duplicate. The basic edition needs all nine text members equal and ignores the id, which is why
// "zzz" still matches. Text is compared exactly: "jam " with a trailing space is not "jam".
TEST_F(StoreTest, DuplicateRuleFollowsTheEdition) {
  WriteFile(file_, R"([{"id":"a","customerName":"n","description":"jam","reporter":"r"}])");
  models::Customer same_description;
  same_description.CustomerName = "other";
  same_description.Description = "jam";
  models::Customer all_nine_equal;
  all_nine_equal.CustomerName = "n";
  all_nine_equal.Description = "jam";
  all_nine_equal.Reporter = "r";
  all_nine_equal.ID = "zzz";
  models::Customer padded = same_description;
  padded.Description = "jam ";
  bool exists;
  ASSERT_TRUE(Customers()->CustomerExists(same_description, &exists).ok());
  EXPECT_TRUE(exists);
  ASSERT_TRUE(Customers()->CustomerExists(padded, &exists).ok());
  EXPECT_FALSE(exists);
  ASSERT_TRUE(
      Customers(models::Edition::kServerBasic)->CustomerExists(same_description, &exists).ok());
  EXPECT_FALSE(exists);
  ASSERT_TRUE(
      Customers(models::Edition::kServerBasic)->CustomerExists(all_nine_equal, &exists).ok());
  EXPECT_TRUE(exists);
}

TEST_F(StoreTest, ImportTestsAgainstStoredAndEarlierRowsAndSavesOnce) {
  WriteFile(file_, R"([{"id":"a","description":"old"}])");
  // Reads four rows against the records stored at that moment. "old" repeats the stored record,
  // the first "new" is kept, the second repeats it, and the empty description is kept because
  // nothing earlier has one.
  const auto rows = [](CustomerStorage& store) {
    CustomerImport batch = store.NewImport();
    for (const char* description : {"old", "new", "new", ""}) {
      models::Customer row;
      row.Description = description;
      batch.Add(row);
    }
    return batch;
  };
  CustomerStorage::ImportResult result;
  auto store = Customers();
  CustomerImport read = rows(*store);
  // The stored "old" and the second "new" are counted as the upload is read.
  EXPECT_EQ(read.duplicates(), 2);
  EXPECT_EQ(read.size(), 2u);
  // The batch is moved in and spent. The result's duplicates include those already counted while
  // the rows were added, so they need not be summed by the caller.
  ASSERT_TRUE(store->ImportCustomers(std::move(read), &result).ok());
  EXPECT_EQ(result.imported, 2);
  EXPECT_EQ(result.duplicates, 2);
  std::vector<models::Customer> all;
  ASSERT_TRUE(Customers(models::Edition::kServerBasic)->GetAllCustomers(&all).ok());
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1].Description, "new");
  // The row carried neither a time nor an id; both are given by the import, the time from the
  // store's clock.
  EXPECT_EQ(all[1].CreatedAt.Format(), "2024-05-01T09:30:00.5+08:00");
  EXPECT_EQ(all[1].ID.size(), 32u);

  // A record stored after the upload was read is caught when the rows are saved.
  CustomerImport late = store->NewImport();
  models::Customer row;
  // The duplicate test runs twice. At Add nothing matches, so the count is 0; by the time of the
  // save another call has stored the same description, so the row is dropped and counted as 1.
  row.Description = "late";
  late.Add(row);
  EXPECT_EQ(late.duplicates(), 0);
  ASSERT_TRUE(store->CreateCustomer(row).ok());
  ASSERT_TRUE(store->ImportCustomers(std::move(late), &result).ok());
  EXPECT_EQ(result.duplicates, 1);
  EXPECT_EQ(result.imported, 0);

  WriteFile(file_, "garbage");
  // Making a batch returns no status, so an unreadable file comes to light in the status of the
  // import itself.
  EXPECT_EQ(store->ImportCustomers(rows(*store), &result).code(), StatusCode::kCorrupt);
  // A name so long that the temporary file beside it cannot be made: the file reads, the save
  // fails.
  file_ = folder_ / "data" / (std::string(240, 'c') + ".json");
  // The name is 240 + 5 = 245 characters, which fits the usual limit of 255 but leaves little room
  // for a suffix.
  WriteFile(file_, "[]");
  // The earlier store was built with the old path, so a new one is needed after file_ changes.
  store = Customers();
  EXPECT_EQ(store->ImportCustomers(rows(*store), &result).code(), StatusCode::kIoError);
}

TEST_F(StoreTest, ImportByAChosenKeyWithForcedRowsAndItsUndo) {
  WriteFile(file_, R"([{"id":"a","customerName":"A","description":""}])");
  auto store = Customers();
  CustomerImport rows = store->NewImport();
  // The key is a set of flags by member position. It replaces the edition's rule for this batch;
  // here that matters because the rows' descriptions are all empty and only the names differ.
  DuplicateKey by_name{};
  by_name[2] = true;  // customerName
  rows.UseKey(by_name);
  models::Customer a;
  a.CustomerName = "A";
  models::Customer b;
  b.CustomerName = "B";
  using Kind = CustomerImport::Added::Kind;
  // For a row that repeats a stored record, the returned "of" is turned into that record's id by
  // StoredId, so the caller can say which one it repeats.
  const CustomerImport::Added repeat = rows.Add(a);
  EXPECT_EQ(repeat.kind, Kind::kRepeatsStored);
  EXPECT_EQ(rows.StoredId(repeat.of), "a");
  EXPECT_EQ(rows.Add(b).kind, Kind::kKept);
  EXPECT_EQ(rows.Add(b).kind, Kind::kRepeatsKept);
  EXPECT_EQ(rows.Add(a, true).kind, Kind::kKept);  // forced: kept, and kept by the save too
  CustomerStorage::ImportResult result;
  ASSERT_TRUE(store->ImportCustomers(std::move(rows), &result).ok());
  // A repeats the stored record and the second B repeats the first, giving 2 duplicates; the first
  // B and the forced A are saved, giving 2 imported.
  EXPECT_EQ(result.imported, 2);
  EXPECT_EQ(result.duplicates, 2);

  // No key member: no row repeats another.
  CustomerImport unkeyed = store->NewImport();
  // An empty key means that nothing is compared, not that all rows are equal: the same row is kept
  // twice even though its name is already stored.
  unkeyed.UseKey(DuplicateKey{});
  EXPECT_EQ(unkeyed.Add(a).kind, Kind::kKept);
  EXPECT_EQ(unkeyed.Add(a).kind, Kind::kKept);

  std::shared_ptr<const Snapshot> snapshot;
  ASSERT_TRUE(store->CurrentRecords(&snapshot).ok());
  std::vector<std::pair<std::string, std::string>> imported;
  // Position 0 is the seeded record; the imported rows follow at 1 and 2. Their digests have to be
  // taken before the update below, since they stand for the rows as imported.
  for (std::size_t i = 1; i < 3; ++i) {
    imported.emplace_back(snapshot->Id(i), ImportLogs::RecordDigest(snapshot->Encoded(i)));
  }
  models::UpdateCustomerRequest change;
  change.Reporter = "me";
  ASSERT_TRUE(store->UpdateCustomer(imported[1].first, change).ok());
  imported.emplace_back("gone", "x");
  CustomerStorage::RemovalResult removal;
  ASSERT_TRUE(store->RemoveUnchanged(imported, &removal).ok());
  // B still matches its digest and is removed. The forced A was edited after the import, so it is
  // counted as changed and stays. The id "gone" matches no record and is only counted.
  EXPECT_EQ(removal.removed, 1);
  EXPECT_EQ(removal.changed, 1);
  EXPECT_EQ(removal.gone, 1);
  std::vector<models::Customer> all;
  ASSERT_TRUE(Customers(models::Edition::kServerBasic)->GetAllCustomers(&all).ok());
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].ID, "a");
  EXPECT_EQ(all[1].Reporter, "me");
}

// Rows are duplicates when their key members would be stored as the same JSON text, member by
// member. Joining the raw texts would confuse "ad" + "" with "a" + "d", and a literal backslash
// sequence must not pass for the escape that "<" is stored as.
TEST_F(StoreTest, ImportRowsStoredAsTheSameKeyTextAreDuplicates) {
  // Each case: two rows by name and description, and whether the second repeats the first.
  const struct {
    models::Edition edition;
    std::pair<std::string, std::string> first, second;
    bool repeats;
  } cases[] = {
      {models::Edition::kServer, {"a", "d"}, {"b", "d"}, true},
      {models::Edition::kServerBasic, {"a", "d"}, {"b", "d"}, false},
      {models::Edition::kServerBasic, {"a", "d"}, {"a", "d"}, true},
      // The texts side by side are alike; the members are not.
      {models::Edition::kServerBasic, {"ad", ""}, {"a", "d"}, false},
      {models::Edition::kServerBasic, {"a\"", "d"}, {"a", "\"d"}, false},
      {models::Edition::kServer, {"", "<"}, {"", "\\u003c"}, false},
      {models::Edition::kServer, {"", "d"}, {"", "d "}, false},
      // Bytes that are not UTF-8 are stored as U+FFFD, whichever they were, and read back as
      // the character itself.
      {models::Edition::kServer, {"", "a\xff"}, {"", "a\xfe"}, true},
      {models::Edition::kServer, {"", "a\xff"}, {"", "a\xef\xbf\xbd"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.second.second);
    const auto row = [](const std::pair<std::string, std::string>& texts) {
      models::Customer customer;
      customer.CustomerName = texts.first;
      customer.Description = texts.second;
      return customer;
    };
    // Each case starts without a file, so rows saved by an earlier case cannot count as
    // duplicates.
    fs::remove(file_);
    auto store = Customers(c.edition);
    // Within one import, and against the stored records in the next.
    CustomerImport both = store->NewImport();
    both.Add(row(c.first));
    both.Add(row(c.second));
    // This batch is never imported; it only shows that Add finds repeats among its own rows.
    EXPECT_EQ(both.duplicates(), c.repeats ? 1 : 0);
    CustomerImport first = store->NewImport();
    first.Add(row(c.first));
    CustomerStorage::ImportResult result;
    ASSERT_TRUE(store->ImportCustomers(std::move(first), &result).ok());
    // The stored record as read back from the file.
    auto reread = Customers(c.edition);
    CustomerImport second = reread->NewImport();
    second.Add(row(c.second));
    ASSERT_TRUE(reread->ImportCustomers(std::move(second), &result).ok());
    // The total covers a repeat found at Add or at the save. The row is either counted or
    // imported, so the two expectations sum to 1.
    EXPECT_EQ(result.duplicates, c.repeats ? 1 : 0);
    EXPECT_EQ(result.imported, c.repeats ? 0 : 1);
  }
}

TEST_F(StoreTest, SaveKeepsPermissionsAndWritesThroughSymbolicLinks) {
  WriteFile(folder_ / "real.json", "[]");
  fs::permissions(folder_ / "real.json", fs::perms(0600));
  fs::create_directories(file_.parent_path());
  // A relative target is resolved from the folder of the link, so this points from "data" to
  // real.json one level up.
  fs::create_symlink("../real.json", file_);
  ASSERT_TRUE(Customers()->CreateCustomer(models::Customer()).ok());
  // Replacing the path itself would turn the link into a regular file and leave real.json stale,
  // so the save has to act on the link's target.
  EXPECT_TRUE(fs::is_symlink(file_));
  // An existing file keeps its mode; 0644 is for a file the store creates.
  EXPECT_EQ(fs::status(folder_ / "real.json").permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_NE(ReadFile(folder_ / "real.json").find("\"id\""), std::string::npos);
  // The folder should hold just real.json and "data". A third entry would be a temporary file left
  // behind by the save.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 2);
}

// Only a file that does not exist reads as empty. A path that runs through a regular file fails at
// open, while a directory can be opened and fails at the read, so the two messages name different
// operations.
TEST_F(StoreTest, FileSystemFailuresNameOperationAndPath) {
  WriteFile(folder_ / "plain", "x");
  auto store =
      NewCustomerStorage((folder_ / "plain" / "customers.json").string(), models::Edition::kServer);
  std::vector<models::Customer> all;
  Status s = store->GetAllCustomers(&all);
  EXPECT_EQ(s.message(),
            "open " + (folder_ / "plain" / "customers.json").string() + ": not a directory");
  EXPECT_EQ(s.code(), StatusCode::kCorrupt);
  fs::create_directories(file_);
  s = Customers()->GetAllCustomers(&all);
  EXPECT_EQ(s.message(), "read " + file_.string() + ": is a directory");
  EXPECT_EQ(s.code(), StatusCode::kCorrupt);
}

// Columns start at 1 and point at the first character of the offending value. They count
// characters, not bytes: the second case has two characters of three bytes each before the fault,
// so it is column 38 where a byte count would give 42.
TEST_F(StoreTest, ContentFailuresNamePathLineAndColumn) {
  for (const auto& [content, fault] : std::vector<std::pair<std::string, std::string>>{
           {"[\n  {\"customerName\": \"a\"},\n  {\"customerName\": \"b\", \"reporter\": false}\n]",
            "line 3, column 37: expected a string for reporter"},
           {"[{\"customerName\": \"\xE5\xBC\xA0\xE4\xB8\x89\", \"createdAt\": \"yesterday\"}]",
            "line 1, column 38: expected an RFC 3339 time for createdAt"},
           {"[{}, [] ]", "line 1, column 6: expected an object"},
           {"\"customers\"", "line 1, column 1: expected an array"},
           {"[{}\n{}]", "line 2, column 1: unexpected character '{', expected ',' or ']'"},
       }) {
    WriteFile(file_, content);
    std::vector<models::Customer> all;
    EXPECT_EQ(Customers()->GetAllCustomers(&all).message(), file_.string() + ": " + fault)
        << content;
    EXPECT_EQ(ReadFile(file_), content);
  }
}

class FollowUpStoreTest : public StoreTest {
 protected:
  // A new store per call means that each step in these tests sees what the previous one saved to
  // the file, not what it kept in memory.
  std::unique_ptr<FollowUpStorage> FollowUps() {
    return NewFollowUpStorage((folder_ / "data" / "followups.json").string(),
                              [this] { return now_; });
  }
  // Must name the same path as FollowUps(), or the tests would seed one file and read another.
  fs::path File() { return folder_ / "data" / "followups.json"; }
};

// At 10:00Z, "late" is due by one nanosecond, while "now" is the same instant written as
// 18:00+08:00 and is not yet due. "sent" and "done" are left out by their flag and completion
// time. "never" has no time, and the zero time is earlier than the clock, so it is pending.
TEST_F(FollowUpStoreTest, PendingAreStrictlyEarlierNotNotifiedInFileOrder) {
  now_ = *ParseRFC3339("2024-05-01T10:00:00Z");
  WriteFile(File(), R"([{"id":"late","followUpTime":"2024-05-01T09:59:59.999999999Z"},
                        {"id":"now","followUpTime":"2024-05-01T18:00:00+08:00"},
                        {"id":"early","followUpTime":"2024-05-01T08:00:00Z"},
                        {"id":"sent","followUpTime":"2024-05-01T08:00:00Z","notificationSent":true},
                        {"id":"done","followUpTime":"2024-05-01T08:00:00Z",
                         "completedAt":"2024-05-01T08:30:00Z"},
                        {"id":"never"}])");
  std::vector<models::FollowUp> pending;
  ASSERT_TRUE(FollowUps()->GetPendingNotifications(&pending).ok());
  std::string ids;
  for (const auto& f : pending) ids += f.ID + " ";
  EXPECT_EQ(ids, "late early never ");

  ASSERT_TRUE(FollowUps()->MarkNotificationSent("late").ok());
  ASSERT_TRUE(FollowUps()->GetPendingNotifications(&pending).ok());
  EXPECT_EQ(pending.size(), 2u);
  const std::string before = ReadFile(File());
  ASSERT_TRUE(FollowUps()->MarkNotificationSent("gone").ok());
  EXPECT_EQ(ReadFile(File()), before);

  std::vector<models::FollowUp> all;
  ASSERT_TRUE(FollowUps()->GetAllFollowUps(&all).ok());
  ids.clear();
  for (const auto& f : all) ids += f.ID + " ";
  // The full listing goes by follow-up time, latest first, unlike the pending list, which keeps
  // file order.
  EXPECT_EQ(ids, "now late early sent done never ");
}

// Completing writes the completion and the next follow-up in one save, or nothing at all.
TEST_F(FollowUpStoreTest, CompletionAndTheNextFollowUpAreOneSave) {
  now_ = *ParseRFC3339("2024-05-01T10:00:00+08:00");
  WriteFile(File(), R"([{"id":"a","customerName":"n","dealStatus":"open","industry":"i",
                         "followUpTime":"2024-05-01T09:00:00Z","notificationSent":true}])");
  // Members set here override the completed record, and the rest, such as the name and industry,
  // are copied from it. The sent flag is not carried over, so the new follow-up can be notified in
  // its turn.
  models::UpdateFollowUpRequest next;
  next.FollowUpTime = "2024-05-03T09:00:00+08:00";
  next.DealStatus = "quoted";
  models::FollowUp completed;
  models::FollowUp created;
  ASSERT_TRUE(FollowUps()->CompleteFollowUp("a", "called", &next, &completed, &created).ok());
  EXPECT_EQ(completed.CompletedAt.Format(), "2024-05-01T10:00:00+08:00");
  EXPECT_EQ(completed.Outcome, "called");
  EXPECT_EQ(created.ID.size(), 32u);
  EXPECT_EQ(created.CreatedAt.Format(), "2024-05-01T10:00:00+08:00");
  EXPECT_EQ(created.CustomerName, "n");
  EXPECT_EQ(created.DealStatus, "quoted");
  EXPECT_EQ(created.Industry, "i");
  EXPECT_FALSE(created.NotificationSent);
  EXPECT_FALSE(models::Completed(created));
  std::vector<models::FollowUp> all;
  ASSERT_TRUE(FollowUps()->GetAllFollowUps(&all).ok());
  ASSERT_EQ(all.size(), 2u);
  // The new record comes first because its follow-up time, 3 May, is later than 1 May.
  EXPECT_EQ(all[0].ID, created.ID);
  EXPECT_EQ(all[1].Outcome, "called");

  // Done already, or unknown: refused, and nothing is written.
  const std::string before = ReadFile(File());
  EXPECT_EQ(FollowUps()->CompleteFollowUp("a", "again", &next, &completed, &created).code(),
            StatusCode::kInvalid);
  // Unlike marking a notification, completing an unknown id is reported as an error.
  EXPECT_EQ(FollowUps()->CompleteFollowUp("gone", "", nullptr, &completed, &created).code(),
            StatusCode::kNotFound);
  EXPECT_EQ(ReadFile(File()), before);

  // A save that fails stores neither.
  ASSERT_TRUE(FollowUps()->CompleteFollowUp(created.ID, "", nullptr, &completed, &created).ok());
  WriteFile(File(), "[{\"id\":\"b\"}]");
  // Without write permission on the folder no file can be made in it, yet the existing one can
  // still be read, so the failure comes at the save and not at the load.
  fs::permissions(folder_ / "data", fs::perms::owner_read | fs::perms::owner_exec);
  const Status refused = FollowUps()->CompleteFollowUp("b", "x", &next, &completed, &created);
  // Restored before the checks, so that the folder can be removed at the end of the test whatever
  // they find.
  fs::permissions(folder_ / "data", fs::perms::owner_all);
  // Root is not held back by permission bits, so the save would succeed and the checks would not
  // apply.
  if (::geteuid() != 0) {
    EXPECT_EQ(refused.code(), StatusCode::kIoError);
    EXPECT_EQ(ReadFile(File()), "[{\"id\":\"b\"}]");
  }
}

// The pass's mark sets the flag only on a record still as the card showed it; one changed since
// is left byte for byte as it is.
TEST_F(FollowUpStoreTest, AComparedMarkLeavesARecordChangedSinceThePost) {
  WriteFile(File(), R"([{"id":"a","customerName":"Acme","followUpTime":"2024-05-01T08:00:00Z"}])");
  std::optional<models::FollowUp> posted;
  ASSERT_TRUE(FollowUps()->GetFollowUpByID("a", &posted).ok());
  ASSERT_TRUE(posted.has_value());

  // Each change alters one thing: the time, the name or the flag. Any one of them alone must be
  // enough to refuse the mark.
  models::UpdateFollowUpRequest moved;
  moved.FollowUpTime = "2024-05-02T08:00:00Z";
  models::UpdateFollowUpRequest renamed;
  renamed.CustomerName = "Acme Ltd";
  models::UpdateFollowUpRequest marked_by_hand;
  marked_by_hand.NotificationSent = true;
  struct {
    const char* name;
    models::UpdateFollowUpRequest change;
  } changes[] = {{"moved", moved}, {"renamed", renamed}, {"marked by hand", marked_by_hand}};
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    // The file is reset for each case so that the record differs from the posted copy by a single
    // change.
    WriteFile(File(),
              R"([{"id":"a","customerName":"Acme","followUpTime":"2024-05-01T08:00:00Z"}])");
    ASSERT_TRUE(FollowUps()->UpdateFollowUp("a", c.change).ok());
    const std::string edited = ReadFile(File());
    // Starts as true, so the false expected below must have been set by the call.
    bool marked = true;
    ASSERT_TRUE(FollowUps()->MarkNotificationSentIf(*posted, &marked).ok());
    EXPECT_FALSE(marked);
    EXPECT_EQ(ReadFile(File()), edited);
  }

  // The deal status differs from the posted copy but is not among the compared members, so the
  // mark still goes through. It must also survive, which shows that the flag is set on the stored
  // record and the older copy is not written back.
  WriteFile(File(), R"([{"id":"a","customerName":"Acme","followUpTime":"2024-05-01T08:00:00Z",)"
                    R"("dealStatus":"won"}])");
  bool marked = false;
  ASSERT_TRUE(FollowUps()->MarkNotificationSentIf(*posted, &marked).ok());
  EXPECT_TRUE(marked);
  std::optional<models::FollowUp> now_state;
  ASSERT_TRUE(FollowUps()->GetFollowUpByID("a", &now_state).ok());
  EXPECT_TRUE(now_state->NotificationSent);
  EXPECT_EQ(now_state->DealStatus, "won");

  // A record deleted since the post is no error; the call succeeds and sets marked, true until
  // now, back to false.
  ASSERT_TRUE(FollowUps()->DeleteFollowUp("a").ok());
  ASSERT_TRUE(FollowUps()->MarkNotificationSentIf(*posted, &marked).ok());
  EXPECT_FALSE(marked);
}

// A wrong type fails the whole listing, while null reads as the default, false.
TEST_F(FollowUpStoreTest, NotificationSentMustBeABoolean) {
  WriteFile(File(), R"([{"id":"a","notificationSent":"yes"}])");
  std::vector<models::FollowUp> all;
  EXPECT_FALSE(FollowUps()->GetAllFollowUps(&all).ok());
  WriteFile(File(), R"([{"id":"a","notificationSent":null}])");
  ASSERT_TRUE(FollowUps()->GetAllFollowUps(&all).ok());
  EXPECT_FALSE(all[0].NotificationSent);
}

// A time that does not parse is skipped without an error, and the other members of the same update
// are still applied. The bad values have a space for the T, no offset, no text, a day that does
// not exist, and hour 24.
TEST_F(FollowUpStoreTest, UpdateTakesOnlyRealRFC3339Times) {
  WriteFile(File(),
            R"([{"id":"a","followUpTime":"2024-05-01T08:00:00Z","notificationSent":true}])");
  models::UpdateFollowUpRequest change;
  change.DealStatus = "won";
  for (const char* bad : {"2024-05-01 09:00:00Z", "2024-05-01T09:00:00", "", "2024-02-30T09:00:00Z",
                          "2024-05-01T24:00:00Z"}) {
    change.FollowUpTime = bad;
    ASSERT_TRUE(FollowUps()->UpdateFollowUp("a", change).ok());
    std::optional<models::FollowUp> f;
    ASSERT_TRUE(FollowUps()->GetFollowUpByID("a", &f).ok());
    EXPECT_EQ(f->FollowUpTime.Format(), "2024-05-01T08:00:00Z") << bad;
    EXPECT_EQ(f->DealStatus, "won");
  }
  change.FollowUpTime = "2024-06-01T09:00:00.120+08:00";
  // False is a value that was set, not a missing one, so it clears the stored true.
  change.NotificationSent = false;
  ASSERT_TRUE(FollowUps()->UpdateFollowUp("a", change).ok());
  // The fraction .120 is written as .12, without the trailing zero, and the +08:00 offset is kept.
  EXPECT_NE(ReadFile(File()).find("\"followUpTime\": \"2024-06-01T09:00:00.12+08:00\",\n"
                                  "    \"notificationSent\": false"),
            std::string::npos);
}

}  // namespace
}  // namespace storage
