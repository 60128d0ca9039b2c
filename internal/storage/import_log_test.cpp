/*
 * Runs the import logs against real files in a fresh directory that SetUp makes and TearDown
 * deletes, so tests do not see each other's logs. One test follows a log from writing to removal,
 * another plants files for the cleanup to sort out. The digest test needs no files and so no
 * fixture.
 */
#include "internal/storage/import_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace storage {
namespace {

namespace fs = std::filesystem;

class ImportLogsTest : public testing::Test {
 protected:
  void SetUp() override {
    // An array, because mkdtemp writes the chosen name over the X's.
    char pattern[] = "/tmp/import-logs-XXXXXX";
    root_ = ::mkdtemp(pattern);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(ImportLogsTest, WritesReadsAndRemovesLogsByIdentifier) {
  // Neither folder exists yet, so the first Write has to create both.
  const ImportLogs logs((root_ / "data" / "imports").string());
  const std::string id = ImportLogs::NewId();
  EXPECT_TRUE(ImportLogs::IsId(id));
  std::string text;
  EXPECT_EQ(logs.Read(id, &text).code(), StatusCode::kNotFound);
  ASSERT_TRUE(logs.Write(id, "{\"a\":1}").ok());
  ASSERT_TRUE(logs.Read(id, &text).ok());
  EXPECT_EQ(text, "{\"a\":1}");
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "data" / "imports" / (id + ".json")).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_TRUE(logs.Remove(id).ok());
  EXPECT_EQ(logs.Read(id, &text).code(), StatusCode::kNotFound);
  EXPECT_TRUE(logs.Remove(id).ok());
  // In turn: empty, a path, 32 digits with some uppercase, and one digit short at 31.
  for (const char* other : {"", "../customers", "0123456789ABCDEF0123456789abcdef",
                            "0123456789abcdef0123456789abcde"}) {
    EXPECT_FALSE(ImportLogs::IsId(other)) << other;
  }
}

TEST_F(ImportLogsTest, LeftoversOfCutWritesAreRemovedAndNothingElse) {
  const fs::path folder = root_ / "imports";
  const ImportLogs logs(folder.string());
  const std::string id = ImportLogs::NewId();
  ASSERT_TRUE(logs.Write(id, "{}").ok());
  // The name has to contain ".json.tmp-" for the cleanup to find its log.
  std::ofstream(folder / (id + ".json.tmp-a1B2c3")) << "cut";
  std::ofstream(folder / "notes.txt") << "kept";
  logs.RemoveLeftovers();
  EXPECT_TRUE(fs::exists(folder / (id + ".json")));
  EXPECT_TRUE(fs::exists(folder / "notes.txt"));
  EXPECT_FALSE(fs::exists(folder / (id + ".json.tmp-a1B2c3")));
  // A folder that was not made must not throw.
  ImportLogs((root_ / "missing").string()).RemoveLeftovers();
}

TEST(RecordDigestTest, TellsRecordsApart) {
  EXPECT_EQ(ImportLogs::RecordDigest("{\"id\":\"a\"}"), ImportLogs::RecordDigest("{\"id\":\"a\"}"));
  EXPECT_NE(ImportLogs::RecordDigest("{\"id\":\"a\"}"), ImportLogs::RecordDigest("{\"id\":\"b\"}"));
  // SHA-256 gives 32 bytes, two hex digits each, even for empty input.
  EXPECT_EQ(ImportLogs::RecordDigest("").size(), 64u);
}

}  // namespace
}  // namespace storage
