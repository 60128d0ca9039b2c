/*
 * Checks the choice of copies to remove on plain lists of names, and BackUp on real folders under
 * the test's temporary directory. The fixture builds the options around a small data folder and
 * stands in for a store through Current, whose answer the flags exists_ and readable_ steer. Each
 * test sets up files and flags, calls BackUp with a fixed day instead of the clock, and then
 * compares names, contents and modes on the disk. The thread of DailyBackups is not exercised.
 */
#include "internal/backup/backup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace backup {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// lstat gives a link's own mode rather than its target's; the mask drops the file type and keeps
// the permission bits.
mode_t ModeOf(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// A set, because a folder is listed in no particular order.
std::set<std::string> Names(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

TEST(CopiesBeyondTest, KeepsTheNewestDaysAndTouchesNothingElse) {
  const std::vector<std::string> names = {"2026-12-30", "keep-me",   "2027-01-01",
                                          "2026-12-31", "2026-1-01", ".2026-12-29.partial-abc123"};
  // Three of the six names are days, so a keep of 2 leaves one to remove and a keep of 3 none.
  // 2026-1-01 is a character short, and the hidden folder's name is too long.
  EXPECT_EQ(CopiesBeyond(names, 2), (std::vector<std::string>{"2026-12-30"}));
  EXPECT_EQ(CopiesBeyond(names, 3), std::vector<std::string>{});
  EXPECT_EQ(CopiesBeyond(names, 1), (std::vector<std::string>{"2026-12-30", "2026-12-31"}));
  EXPECT_TRUE(IsDayName("2027-01-01"));
  EXPECT_FALSE(IsDayName("2027-01-0a"));
  EXPECT_FALSE(IsDayName("2027-01-011"));
}

class BackUpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests that run at the same time apart; the removal
    // clears what an earlier run may have left.
    root_ = fs::path(::testing::TempDir()) /
            ("backup-test-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    // Only imports is made here. The history folder, accounts.json and the backup folder stay
    // missing unless a test makes them, so the other tests also cover missing sources.
    fs::create_directories(root_ / "imports");
    options_.folder = (root_ / "backups").string();
    options_.keep = 2;
    options_.whole_files = {(root_ / "accounts.json").string()};
    options_.side_folders = {{(root_ / "imports").string(), false},
                             {(root_ / "history").string(), true}};
    // The function reads the flags at each call, so a test can change them between two backups.
    options_.data_files = {{"customers.json", [this](auto* out) { return Current(out); }}};
  }
  void TearDown() override { fs::remove_all(root_); }

  Status Current(std::shared_ptr<const storage::Snapshot>* out) {
    if (!readable_) return Status::Corrupt("./data/customers.json: line 1, column 1: bad");
    std::vector<storage::Snapshot::Entry> entries;
    if (exists_) {
      entries.push_back({R"({"id":"a1","customerName":"Acme"})", "a1", {}});
    }
    auto snapshot = std::make_shared<storage::Snapshot>(entries, false);
    snapshot->identity_.exists = exists_;
    *out = snapshot;
    return Status::OK();
  }

  std::string DataFileText() const {
    std::vector<storage::Snapshot::Entry> entries = {
        {R"({"id":"a1","customerName":"Acme"})", "a1", {}}};
    // The expected text comes from the same writer that BackUp uses, so the tests check that the
    // snapshot reaches the copy, not how the format looks.
    storage::Snapshot snapshot(entries, false);
    std::string text;
    storage::WriteDataFileText(snapshot, [&](std::string_view piece) {
      text.append(piece);
      return Status::OK();
    }).IgnoreError();
    return text;
  }

  fs::path root_;
  BackupOptions options_;
  bool exists_ = true;
  bool readable_ = true;
};

TEST_F(BackUpTest, MakesAPrivateWholeCopyOncePerDay) {
  const std::string log_name = std::string(32, 'a') + ".json";
  std::ofstream(root_ / "imports" / log_name) << R"({"log":1})";
  std::ofstream(root_ / "imports" / (log_name + ".tmp-Ab12Cd")) << "a write in progress";
  std::ofstream(root_ / "accounts.json") << "[]";
  fs::create_directories(root_ / "history");
  // The second line has no line feed at its end, like an append still in progress.
  std::ofstream(root_ / "history" / "customers-000000000001.jsonl") << "{\"a\":1}\n{\"b\":";
  bool made = false;
  ASSERT_TRUE(BackUp(options_, "2027-01-01", &made).ok());
  EXPECT_TRUE(made);
  const fs::path copy = root_ / "backups" / "2027-01-01";
  EXPECT_EQ(Names(root_ / "backups"), std::set<std::string>{"2027-01-01"});
  EXPECT_EQ(Names(copy),
            (std::set<std::string>{"accounts.json", "customers.json", "history", "imports"}));
  EXPECT_EQ(ReadFile(copy / "customers.json"), DataFileText());
  EXPECT_EQ(ReadFile(copy / "accounts.json"), "[]");
  EXPECT_EQ(Names(copy / "imports"), std::set<std::string>{log_name});
  EXPECT_EQ(ReadFile(copy / "imports" / log_name), R"({"log":1})");
  // An append cut short is left out.
  EXPECT_EQ(ReadFile(copy / "history" / "customers-000000000001.jsonl"), "{\"a\":1}\n");
  for (const fs::path& folder : {root_ / "backups", copy, copy / "imports", copy / "history"}) {
    EXPECT_EQ(ModeOf(folder), 0700u) << folder;
  }
  for (const fs::path& file :
       {copy / "customers.json", copy / "accounts.json", copy / "imports" / log_name,
        copy / "history" / "customers-000000000001.jsonl"}) {
    EXPECT_EQ(ModeOf(file), 0600u) << file;
  }

  // The day's copy is made once.
  fs::remove(copy / "customers.json");
  ASSERT_TRUE(BackUp(options_, "2027-01-01", &made).ok());
  EXPECT_FALSE(made);
  EXPECT_FALSE(fs::exists(copy / "customers.json"));
}

TEST_F(BackUpTest, KeepsTheNewestAndClearsCopiesCutShort) {
  // With a keep of 2 the new copy counts too, so 2026-12-29 goes. The hidden folder goes although
  // its day is newer than a kept one, and keep-me stays because it is no day.
  for (const char* name : {"2026-12-29", "2026-12-30", "keep-me", ".2026-12-31.partial-Ab12Cd"}) {
    fs::create_directories(root_ / "backups" / name);
  }
  bool made = false;
  ASSERT_TRUE(BackUp(options_, "2027-01-01", &made).ok());
  EXPECT_TRUE(made);
  EXPECT_EQ(Names(root_ / "backups"),
            (std::set<std::string>{"2026-12-30", "2027-01-01", "keep-me"}));
}

TEST_F(BackUpTest, NothingToKeepMakesNothingAndAFailureLeavesNothing) {
  exists_ = false;
  // Starts as true so that the check below proves BackUp resets it.
  bool made = true;
  ASSERT_TRUE(BackUp(options_, "2027-01-01", &made).ok());
  EXPECT_FALSE(made);
  EXPECT_FALSE(fs::exists(root_ / "backups"));

  exists_ = true;
  readable_ = false;
  Status failed = BackUp(options_, "2027-01-01", &made);
  // The store's message arrives unchanged, and as gathering comes before any folder is made, no
  // backup folder appears.
  EXPECT_EQ(failed.message(), "./data/customers.json: line 1, column 1: bad");
  EXPECT_FALSE(made);
  EXPECT_FALSE(fs::exists(root_ / "backups"));

  readable_ = true;
  // The parent is missing too, and mkdir makes only one level, so the call fails there and names
  // the folder.
  options_.folder = (root_ / "missing" / "backups").string();
  failed = BackUp(options_, "2027-01-01", &made);
  EXPECT_EQ(failed.code(), StatusCode::kIoError);
  EXPECT_NE(failed.message().find("missing/backups"), std::string::npos) << failed.message();
}

}  // namespace
}  // namespace backup
