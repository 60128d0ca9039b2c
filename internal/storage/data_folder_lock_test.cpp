#include "internal/storage/data_folder_lock.h"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace storage {
namespace {

namespace fs = std::filesystem;

class DataFolderLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/folder-lock-test-XXXXXX";
    root_ = ::mkdtemp(pattern);
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
};

// The claim creates nothing, not even the data folder; while it is held, every other claim on
// the folder (a lock is one per open, even in one process) is refused naming the holder; once it
// is released the folder can be claimed again. A claim on another folder is not held up.
TEST_F(DataFolderLockTest, OneClaimAtATimeNamingItsHolder) {
  const fs::path workdir = root_ / "work";
  fs::create_directories(workdir);
  std::unique_ptr<DataFolderLock> first;
  ASSERT_TRUE(DataFolderLock::Acquire(workdir.string(), &first).ok());
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(fs::is_empty(workdir));

  std::unique_ptr<DataFolderLock> second;
  Status refused = DataFolderLock::Acquire(workdir.string(), &second);
  EXPECT_EQ(refused.code(), StatusCode::kIoError);
  EXPECT_EQ(refused.message(), "./data is in use by another server (pid " +
                                   std::to_string(::getpid()) + "); stop it first");
  EXPECT_EQ(second, nullptr);
  EXPECT_TRUE(fs::is_empty(workdir));

  std::unique_ptr<DataFolderLock> elsewhere;
  EXPECT_TRUE(DataFolderLock::Acquire(root_.string(), &elsewhere).ok());

  first.reset();
  EXPECT_TRUE(DataFolderLock::Acquire(workdir.string(), &second).ok());
}

// What cannot be opened as a folder is a failure that says so, and nothing is claimed.
TEST_F(DataFolderLockTest, FoldersThatCannotBeOpened) {
  std::ofstream(root_ / "plain") << "x";
  const struct {
    fs::path folder;
    std::string cause;
  } cases[] = {
      {root_ / "plain", "not a directory"},
      {root_ / "missing", "no such file or directory"},
  };
  for (const auto& c : cases) {
    std::unique_ptr<DataFolderLock> lock;
    Status s = DataFolderLock::Acquire(c.folder.string(), &lock);
    EXPECT_EQ(s.message(), "open " + c.folder.string() + ": " + c.cause);
    EXPECT_EQ(lock, nullptr);
  }
  EXPECT_FALSE(fs::exists(root_ / "missing"));
}

// Only a granted flock on the very file names its holder: the device's numbers are read in
// hexadecimal, the inode in decimal, and waiting requests and other kinds of lock do not count.
TEST(FlockHolderTest, FindsTheHolderOfTheFile) {
  const dev_t device = makedev(0xfe, 0x1a3);
  const ino_t inode = 5678;
  const struct {
    std::string locks;
    pid_t holder;
  } cases[] = {
      {"1: FLOCK  ADVISORY  WRITE 1234 fe:1a3:5678 0 EOF\n", 1234},
      {"1: POSIX  ADVISORY  WRITE 99 fe:1a3:5678 0 EOF\n"
       "2: FLOCK  ADVISORY  WRITE 77 fe:1a3:567 0 EOF\n"
       "3: FLOCK  ADVISORY  WRITE 66 fe:1a2:5678 0 EOF\n"
       "4: FLOCK  ADVISORY  WRITE 55 fd:1a3:5678 0 EOF\n"
       "4: -> FLOCK  ADVISORY  WRITE 44 fe:1a3:5678 0 EOF\n"
       "5: FLOCK  ADVISORY  WRITE 4321 fe:1a3:5678 0 EOF",
       4321},
      {"1: FLOCK  ADVISORY  READ  2468 fe:1a3:5678 0 EOF\n", 2468},
      {"1: OFDLCK ADVISORY  WRITE -1 fe:1a3:5678 0 EOF\n", 0},
      {"1: FLOCK  ADVISORY  WRITE 0 fe:1a3:5678 0 EOF\n", 0},
      {"1: FLOCK  ADVISORY  WRITE 12x fe:1a3:5678 0 EOF\n", 0},
      {"1: FLOCK  ADVISORY  WRITE 1234 fe:1a3:5678x 0 EOF\n", 0},
      {"1: FLOCK  ADVISORY  WRITE 1234 fe1a35678 0 EOF\n", 0},
      {"1: FLOCK  ADVISORY\n", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FlockHolder(c.locks, device, inode), c.holder) << c.locks;
  }
}

}  // namespace
}  // namespace storage
