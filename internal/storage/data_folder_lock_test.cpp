#include "internal/storage/data_folder_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace storage {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

mode_t ModeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class DataFolderLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/folder-lock-test-XXXXXX";
    root_ = ::mkdtemp(pattern);
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
};

// The claim makes the folder as a save would and names its holder in the lock file; while it is
// held, every other claim on the folder (a lock is one per open file, even in one process) is
// refused naming that holder; once it is released the folder can be claimed again.
TEST_F(DataFolderLockTest, OneClaimAtATimeNamingItsHolder) {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  const std::string folder = (root_ / "state" / "data").string();
  const std::string holder = std::to_string(::getpid());

  std::unique_ptr<DataFolderLock> first;
  ASSERT_TRUE(DataFolderLock::Acquire(folder, &first).ok());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(ModeOf(folder), 0755 & ~mask);
  EXPECT_EQ(ModeOf(folder + "/.lock"), 0600 & ~mask);
  EXPECT_EQ(ReadFile(folder + "/.lock"), holder + "\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);

  std::unique_ptr<DataFolderLock> second;
  Status refused = DataFolderLock::Acquire(folder, &second);
  EXPECT_EQ(refused.code(), StatusCode::kIoError);
  EXPECT_EQ(refused.message(),
            folder + " is in use by another server (pid " + holder + "); stop it first");
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(ReadFile(folder + "/.lock"), holder + "\n");

  first.reset();
  EXPECT_TRUE(fs::exists(folder + "/.lock"));
  ASSERT_TRUE(DataFolderLock::Acquire(folder, &second).ok());
  EXPECT_EQ(ReadFile(folder + "/.lock"), holder + "\n");
}

// A lock file from an earlier run keeps its mode and gets the new holder's id alone, however
// long the old text was; what stands where the folder or the lock file should be is a failure
// that says so, and nothing is claimed.
TEST_F(DataFolderLockTest, EarlierLockFilesAndObstaclesInTheWay) {
  const fs::path folder = root_ / "data";
  fs::create_directories(folder);
  std::ofstream(folder / ".lock") << "4194303\nold text from another run\n";
  fs::permissions(folder / ".lock", fs::perms::owner_read | fs::perms::owner_write |
                                        fs::perms::group_read);
  std::unique_ptr<DataFolderLock> lock;
  ASSERT_TRUE(DataFolderLock::Acquire(folder.string(), &lock).ok());
  EXPECT_EQ(ReadFile(folder / ".lock"), std::to_string(::getpid()) + "\n");
  EXPECT_EQ(ModeOf(folder / ".lock"), 0640u);
  lock.reset();

  std::ofstream(root_ / "plain") << "x";
  Status s = DataFolderLock::Acquire((root_ / "plain").string(), &lock);
  EXPECT_EQ(s.message(), "mkdir " + (root_ / "plain").string() + ": not a directory");

  fs::create_directories(root_ / "linked");
  fs::create_symlink(root_ / "plain", root_ / "linked" / ".lock");
  s = DataFolderLock::Acquire((root_ / "linked").string(), &lock);
  EXPECT_EQ(s.message(),
            "open " + (root_ / "linked" / ".lock").string() + ": too many levels of symbolic links");
  EXPECT_EQ(ReadFile(root_ / "plain"), "x");
  EXPECT_EQ(lock, nullptr);
}

}  // namespace
}  // namespace storage
