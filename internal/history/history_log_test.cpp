/*
 * Runs a customer store with a history log attached as its journal and checks what the log holds
 * after failed saves, cut-off saves, deletions and compaction. The fixture gives each test its own
 * temporary folder and a clock that moves only when the test moves it. Calling Open again on the
 * same folder plays the part of a restart, since the log must then rebuild its index from the
 * segments. Results are checked through the log's queries and, where the exact file matters, by
 * comparing the segment's bytes.
 */
#include "internal/history/history_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "internal/storage/customer_storage.h"
#include "internal/storage/data_file.h"

namespace history {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A customer store with its history in a fresh folder, on a clock the test sets.
class HistoryLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/history-test-XXXXXX";
    // mkdtemp writes the name it chose over the X's, so pattern has to be a writable array.
    folder_ = ::mkdtemp(pattern);
    data_file_ = (folder_ / "customers.json").string();
  }
  void TearDown() override {
    store_.reset();
    log_.reset();
    fs::remove_all(folder_);
  }

  LogOptions Options() {
    LogOptions options;
    options.folder = (folder_ / "history").string();
    options.name = "customers";
    options.data_file = data_file_;
    options.retention_seconds = 10 * 24 * 3600;
    // The clock reads now_ at each call, so a test that changes now_ also moves the time of a log
    // already open.
    options.now = [this] { return clock_time::Time::FromUnix(now_, 0, 0); };
    return options;
  }
  void Open(LogOptions options) {
    // The store goes first because it was given a raw pointer to the log.
    store_.reset();
    log_.reset();
    ASSERT_TRUE(HistoryLog::Open(std::move(options), &log_).ok());
    store_ = storage::NewCustomerStorage(data_file_, models::Edition::kServer);
    store_->File()->SetJournal(log_.get());
  }
  void Open() { Open(Options()); }
  std::string Create(const std::string& name) {
    models::Customer customer;
    customer.CustomerName = name;
    std::string id;
    EXPECT_TRUE(store_->CreateCustomer(customer, &id).ok());
    return id;
  }
  fs::path Segment() const { return folder_ / "history" / "customers-000000000001.jsonl"; }

  fs::path folder_;
  std::string data_file_;
  std::int64_t now_ = 1'800'000'000;
  std::unique_ptr<HistoryLog> log_;
  std::unique_ptr<storage::CustomerStorage> store_;
};

TEST_F(HistoryLogTest, AFailedSaveLeavesNoEntry) {
  Open();
  const std::string kept = Create("甲");
  const std::string before = ReadFile(Segment());
  // Every sync now fails with EIO until nullptr is passed below.
  storage::ReplaceSyncForTesting([](int) {
    errno = EIO;
    return -1;
  });
  models::Customer customer;
  customer.CustomerName = "乙";
  EXPECT_FALSE(store_->CreateCustomer(customer).ok());
  storage::ReplaceSyncForTesting(nullptr);
  // Equal bytes show that the failed save was cut off the file, which the entry count alone would
  // not.
  EXPECT_EQ(ReadFile(Segment()), before);
  EXPECT_EQ(log_->entries(), 1u);
  Open();
  EXPECT_EQ(log_->entries(), 1u);
  Entry latest;
  ASSERT_TRUE(log_->Latest(kept, &latest));
  EXPECT_EQ(latest.action, "create");
}

// A save cut short after its seal: kept when the data file is the sealed one, else cut off; a
// line cut short is cut off too.
TEST_F(HistoryLogTest, StartUpSettlesASaveCutShort) {
  Open();
  Create("甲");
  const std::string committed = ReadFile(Segment());
  struct stat st {};
  ASSERT_EQ(::stat(data_file_.c_str(), &st), 0);
  // The line can be repeated as a second entry because AppendEntryLine takes no entry number to
  // write into it.
  const std::string entry =
      committed.substr(0, committed.find('\n') + 1);  // an entry line of this store
  struct Case {
    const char* name;
    std::string tail;
    std::size_t entries;
    bool kept;
  };
  const Case cases[] = {
      {"sealed for the data file in place",
       entry + "{\"seal\":9,\"inode\":" + std::to_string(st.st_ino) + "}\n", 2, true},
      {"sealed for another file", entry + "{\"seal\":9,\"inode\":1}\n", 1, false},
      {"not sealed", entry, 1, false},
      {"a line cut short", entry.substr(0, 20), 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.reset();
    store_.reset();
    // Each case starts again from the same committed text, so what one case left behind cannot
    // affect the next.
    std::ofstream(Segment(), std::ios::binary | std::ios::trunc) << committed << c.tail;
    Open();
    EXPECT_EQ(log_->entries(), c.entries);
    // A kept save also gains its committed line, carrying the number of the seal it settles, here
    // 9.
    EXPECT_EQ(ReadFile(Segment()), c.kept ? committed + entry + "{\"seal\":9,\"inode\":" +
                                                std::to_string(st.st_ino) + "}\n{\"committed\":9}\n"
                                          : committed);
  }
}

TEST_F(HistoryLogTest, BinListsDeletionsNewestFirstUntilTheRecordChangesAgain) {
  Open();
  const std::string a = Create("甲");
  const std::string b = Create("乙");
  ASSERT_TRUE(store_->DeleteCustomer(a).ok());
  ASSERT_TRUE(store_->DeleteCustomer(b).ok());
  std::vector<Entry> bin;
  ASSERT_TRUE(log_->Deleted(0, 10, &bin).ok());
  ASSERT_EQ(bin.size(), 2u);
  EXPECT_EQ(bin[0].id, b);
  EXPECT_EQ(bin[1].id, a);
  // The bound is exclusive: the creations are entries 1 and 2 and the deletions 3 and 4, so asking
  // below 4 leaves only 3.
  ASSERT_TRUE(log_->Deleted(bin[0].number, 10, &bin).ok());
  ASSERT_EQ(bin.size(), 1u);
  EXPECT_EQ(bin[0].id, a);
  // Restored by hand (a record with the same identifier again): out of the bin, after a restart
  // too.
  models::Customer again;
  again.ID = a;
  ASSERT_TRUE(store_->CreateCustomer(again).ok());
  Open();
  ASSERT_TRUE(log_->Deleted(0, 10, &bin).ok());
  ASSERT_EQ(bin.size(), 1u);
  EXPECT_EQ(bin[0].id, b);
}

TEST_F(HistoryLogTest, CompactionDropsSegmentsPastTheRetention) {
  LogOptions options = Options();
  options.segment_bytes = 1;  // a segment per save
  Open(options);
  const std::string old_one = Create("甲");
  // Eleven days is past the ten-day retention, so only the first segment is due for removal.
  now_ += 11 * 24 * 3600;
  const std::string recent = Create("乙");
  Create("丙");
  const fs::path first = Segment();
  Open(options);
  // Opening alone drops nothing; the expired entry is still counted until Compact runs.
  EXPECT_EQ(log_->entries(), 3u);
  log_->Compact();
  EXPECT_FALSE(fs::exists(first));
  EXPECT_EQ(log_->entries(), 2u);
  Entry entry;
  EXPECT_FALSE(log_->Latest(old_one, &entry));
  ASSERT_TRUE(log_->Latest(recent, &entry));
  // Entries keep their numbers when older ones are removed, and again after the reopening below.
  EXPECT_EQ(entry.number, 2u);
  Open(options);
  ASSERT_TRUE(log_->Latest(recent, &entry));
  EXPECT_EQ(entry.number, 2u);
}

}  // namespace
}  // namespace history
