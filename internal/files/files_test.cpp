/*
 * Exercises descriptor ownership, temporary files and full writes against the real system, using
 * /dev/null, a folder made for each test and a pipe. Ownership is judged from outside by asking
 * the kernel whether a descriptor number is still open.
 */
#include "internal/files/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

namespace files {
namespace {

namespace fs = std::filesystem;

// Closed numbers are reused by later opens, so this tells the truth about a closed descriptor only
// until the next one is opened.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFdTest, ClosesExactlyOnceWhateverWayItGoes) {
  const int first = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(first, 0);
  { UniqueFd owner(first); }
  EXPECT_FALSE(IsOpen(first));

  UniqueFd moved_from(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int fd = moved_from.get();
  UniqueFd target(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int replaced = target.get();
  // Two descriptors are in play: the one target held must be closed, and the one moved in must
  // keep its number and stay open.
  target = std::move(moved_from);
  EXPECT_FALSE(IsOpen(replaced));
  EXPECT_EQ(target.get(), fd);
  // The state a move leaves behind is what this checks.
  EXPECT_FALSE(moved_from.valid());  // NOLINT(bugprone-use-after-move)
  UniqueFd& same = target;
  // A self-move through the alias must leave the descriptor open and still owned.
  target = std::move(same);
  EXPECT_TRUE(IsOpen(fd));

  const int handed_on = target.release();
  EXPECT_FALSE(target.valid());
  EXPECT_TRUE(IsOpen(handed_on));
  target.reset(handed_on);
  EXPECT_EQ(target.Close(), 0);
  EXPECT_FALSE(IsOpen(handed_on));
  // The first Close emptied target, so the second has nothing to close and reports success.
  EXPECT_EQ(target.Close(), 0);
}

class TemporaryFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep runs at the same time out of each other's folders.
    folder_ = fs::temp_directory_path() /
              ("files_test_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  fs::path folder_;
};

TEST_F(TemporaryFileTest, IsNewPrivateAndNamedByThePrefix) {
  TemporaryFile first, second;
  ASSERT_TRUE(
      CreateTemporaryFile(folder_.string(), "customers.json.tmp-", "customers.json", &first).ok());
  // The trailing slash must not change the resulting folder, which the parent_path check below
  // confirms for both files.
  ASSERT_TRUE(
      CreateTemporaryFile(folder_.string() + "/", "customers.json.tmp-", "customers.json", &second)
          .ok());
  EXPECT_NE(first.path, second.path);
  for (const TemporaryFile* file : {&first, &second}) {
    const fs::path path(file->path);
    EXPECT_EQ(path.parent_path(), folder_) << file->path;
    const std::string name = path.filename().string();
    ASSERT_EQ(name.size(), std::string("customers.json.tmp-").size() + 6) << name;
    EXPECT_TRUE(name.starts_with("customers.json.tmp-")) << name;
    struct stat st {};
    ASSERT_EQ(::fstat(file->fd.get(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The mask drops the file type bits and leaves the permission and special bits.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_NE(::fcntl(file->fd.get(), F_GETFD) & FD_CLOEXEC, 0);
  }
}

// The message must carry the reported name and not the temporary path that really failed to open.
TEST_F(TemporaryFileTest, AFailureNamesTheReportedFileAndCreatesNothing) {
  TemporaryFile file;
  Status s =
      CreateTemporaryFile((folder_ / "missing").string(), "x-", "./data/customers.json", &file);
  EXPECT_EQ(s.message(), "open ./data/customers.json: no such file or directory");
  EXPECT_FALSE(file.fd.valid());
  EXPECT_TRUE(fs::is_empty(folder_));
}

// A pipe takes a little at a time, so the writes come back short and must be carried on.
TEST(WriteAllTest, WritesEverythingThroughShortWrites) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd read_end(ends[0]), write_end(ends[1]);
  // One mebibyte is more than a pipe holds by default, so WriteAll can finish only while the
  // reader thread drains the other end.
  std::string bytes(1 << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  std::string received;
  std::thread reader([&] {
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(read_end.get(), buffer, sizeof buffer)) > 0) {
      received.append(buffer, static_cast<std::size_t>(got));
    }
  });
  Status s = WriteAll(write_end.get(), bytes, "pipe");
  // The reader leaves its loop when read returns 0, which needs the write end closed; joining
  // first would wait forever.
  write_end.reset();
  reader.join();
  EXPECT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(received, bytes);
}

TEST(WriteAllTest, AFailureNamesThePath) {
  UniqueFd read_only(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(WriteAll(read_only.get(), "x", "./data/followups.json").message(),
            "write ./data/followups.json: bad file descriptor");
  // Empty input succeeds even on a descriptor that cannot be written, because write is never
  // called.
  EXPECT_TRUE(WriteAll(read_only.get(), "", "./data/followups.json").ok());
}

}  // namespace
}  // namespace files
