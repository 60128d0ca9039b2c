#include "internal/storage/data_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "internal/release/release_elsewhere.h"

namespace storage {
namespace {

// The process's file-creation mask, read once before any thread starts.
const mode_t kUmask = [] {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}();

// File times come from a coarse clock that may lag the precise one by a timer tick (4 ms at
// 250 Hz, 10 ms at 100 Hz; measured lags here stay under 4 ms). Changes within this margin
// of a read are not trusted to show in the identity.
constexpr std::int64_t kFineTimesMargin = 50'000'000;
// File systems that keep whole seconds only (a zero fraction) need a margin of their own.
constexpr std::int64_t kWholeSecondTimesMargin = 2'100'000'000;

constexpr std::string_view kTemporarySuffix = ".tmp-";

std::atomic<int (*)(int)> sync_call{&::fsync};

std::int64_t Nanoseconds(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

std::int64_t SystemClockNow() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return Nanoseconds(now);
}

std::atomic<std::int64_t (*)()> system_clock{&SystemClockNow};

std::string DirectoryOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string FileNameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Creates path and its missing parents with mode 0755.
Status MakeDirectories(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Status::OK();
    return SystemError("mkdir", path, ENOTDIR);
  }
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  std::size_t slash = path.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    if (Status s = MakeDirectories(path.substr(0, slash)); !s.ok()) return s;
  }
  if (::mkdir(path.c_str(), 0755) != 0) {
    int error = errno;
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Status::OK();
    return SystemError("mkdir", path, error);
  }
  return Status::OK();
}

// Follows symbolic links from path to the file they finally name (which need not exist).
std::string ResolveLinks(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    char target[PATH_MAX];
    ssize_t length = ::readlink(path.c_str(), target, sizeof target - 1);
    if (length < 0) return path;
    std::string next(target, static_cast<std::size_t>(length));
    path = next.starts_with('/') ? next : DirectoryOf(path) + "/" + next;
  }
  return path;
}

Status NotRegular(const std::string& path, mode_t mode) {
  if (S_ISDIR(mode)) return SystemError("read", path, EISDIR);
  return Status::IoError("read " + path + ": not a regular file");
}

bool IsTemporaryName(std::string_view name, std::string_view file_name) {
  if (!name.starts_with(file_name)) return false;
  name.remove_prefix(file_name.size());
  if (!name.starts_with(kTemporarySuffix)) return false;
  name.remove_prefix(kTemporarySuffix.size());
  if (name.size() != 6) return false;
  for (char c : name) {
    const bool alphanumeric =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alphanumeric) return false;
  }
  return true;
}

}  // namespace

FileIdentity FileIdentity::Of(const struct stat& st) {
  FileIdentity identity;
  identity.exists = true;
  identity.device = st.st_dev;
  identity.inode = st.st_ino;
  identity.mode = st.st_mode;
  identity.size = st.st_size;
  identity.modified_ns = Nanoseconds(st.st_mtim);
  identity.changed_ns = Nanoseconds(st.st_ctim);
  return identity;
}

std::int64_t FileClockNow(const std::string& path) {
  const std::string folder = DirectoryOf(ResolveLinks(path));
  files::UniqueFd probe(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  struct stat st {};
  if (probe.valid() && ::fstat(probe.get(), &st) == 0) return Nanoseconds(st.st_ctim);
  return system_clock.load()();
}

bool OldEnoughToTrust(const FileIdentity& identity, std::int64_t read_started_ns) {
  if (!identity.exists) return true;
  const bool whole_seconds =
      identity.modified_ns % 1'000'000'000 == 0 && identity.changed_ns % 1'000'000'000 == 0;
  const std::int64_t margin = whole_seconds ? kWholeSecondTimesMargin : kFineTimesMargin;
  const std::int64_t last_change = std::max(identity.modified_ns, identity.changed_ns);
  return last_change < read_started_ns - margin;
}

bool DataFileHolds(const std::string& path, const FileIdentity& identity,
                   const std::function<bool(int fd, std::size_t size)>& holds) {
  // Not blocking, as ReadDataFile: the file may have been replaced by a FIFO.
  files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return FileIdentity::Of(st) == identity && holds(fd.get(), static_cast<std::size_t>(st.st_size));
}

Status StatDataFile(const std::string& path, FileIdentity* identity) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    *identity = FileIdentity();
    if (errno == ENOENT) return Status::OK();
    return SystemError("stat", path, errno);
  }
  *identity = FileIdentity::Of(st);
  return Status::OK();
}

Status ReadDataFile(const std::string& path, FileIdentity* identity, std::string* content) {
  *identity = FileIdentity();
  content->clear();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Status::OK();
  } else if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return NotRegular(path, st.st_mode);
  }
  // Not blocking: the file may have been replaced by a FIFO since it was looked at.
  files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return SystemError("open", path, errno);
  if (::fstat(fd.get(), &st) != 0) return SystemError("read", path, errno);
  if (!S_ISREG(st.st_mode)) return NotRegular(path, st.st_mode);
  *identity = FileIdentity::Of(st);
  content->reserve(static_cast<std::size_t>(st.st_size));
  char buffer[1 << 16];
  while (true) {
    ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return SystemError("read", path, errno);
    }
    if (got == 0) break;
    content->append(buffer, static_cast<std::size_t>(got));
  }
  return Status::OK();
}

DataFileWriter::DataFileWriter(std::string path, FileAccess access)
    : path_(std::move(path)), access_(access) {}

DataFileWriter::~DataFileWriter() {
  if (!temp_.path.empty()) ::unlink(temp_.path.c_str());
}

Status DataFileWriter::Open() {
  if (Status s = MakeDirectories(DirectoryOf(path_)); !s.ok()) return s;
  target_ = ResolveLinks(path_);
  if (Status s = files::CreateTemporaryFile(
          DirectoryOf(target_), FileNameOf(target_) + std::string(kTemporarySuffix), path_, &temp_);
      !s.ok()) {
    return s;
  }

  struct stat existing {};
  mode_t mode = access_ == FileAccess::kOwnerOnly ? 0600 : 0644 & ~kUmask;
  if (::stat(target_.c_str(), &existing) == 0) {
    mode = access_ == FileAccess::kOwnerOnly ? 0600 : existing.st_mode & 07777;
    if (::fchown(temp_.fd.get(), existing.st_uid, existing.st_gid) != 0) {
      // Keeping the owner needs privileges we may not have; the content matters more.
    }
  }
  if (::fchmod(temp_.fd.get(), mode) != 0) return SystemError("chmod", path_, errno);
  struct stat made {};
  if (::fstat(temp_.fd.get(), &made) != 0) return SystemError("stat", path_, errno);
  inode_ = made.st_ino;
  return Status::OK();
}

Status DataFileWriter::Append(std::string_view bytes) {
  return files::WriteAll(temp_.fd.get(), bytes, path_);
}

Status DataFileWriter::Sync() {
  if (sync_call.load()(temp_.fd.get()) != 0) return SystemError("sync", path_, errno);
  return Status::OK();
}

namespace {

// The kernel frees a replaced file when its last descriptor closes: for a large one, its blocks
// and cached pages, which takes a tenth of a second and more. Held open through the rename, the
// file is closed elsewhere, so that neither the save nor the readers waiting for it spend that
// time.
constexpr off_t kFreedElsewhereFrom = 16 << 20;

files::UniqueFd OpenLargeFileReplaced(const std::string& target) {
  files::UniqueFd file(
      ::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  struct stat st {};
  if (!file.valid() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size < kFreedElsewhereFrom) {
    return files::UniqueFd();
  }
  return file;
}

}  // namespace

Status DataFileWriter::Commit(FileIdentity* identity) {
  files::UniqueFd replaced = OpenLargeFileReplaced(target_);
  if (::rename(temp_.path.c_str(), target_.c_str()) != 0)
    return SystemError("rename", path_, errno);
  if (replaced.valid()) release::ReleaseElsewhere(std::move(replaced));
  temp_.path.clear();
  // Renaming changes the file's change time, so the identity is taken after it, from the file
  // itself: whatever may replace the path meanwhile is not mistaken for ours.
  struct stat st {};
  const bool known = ::fstat(temp_.fd.get(), &st) == 0;
  const int stat_error = errno;
  if (const int error = temp_.fd.Close(); error != 0) return SystemError("close", path_, error);
  if (!known) return SystemError("stat", path_, stat_error);
  *identity = FileIdentity::Of(st);
  return Status::OK();
}

Status DataFileWriter::SyncFolder() {
  const std::string folder = DirectoryOf(target_);
  files::UniqueFd folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder_fd.valid()) return SystemError("open", folder, errno);
  if (sync_call.load()(folder_fd.get()) != 0) return SystemError("sync", folder, errno);
  return Status::OK();
}

void ReplaceSyncForTesting(int (*sync)(int fd)) { sync_call = sync != nullptr ? sync : &::fsync; }

void ReplaceSystemClockForTesting(std::int64_t (*now)()) {
  system_clock = now != nullptr ? now : &SystemClockNow;
}

void RemoveLeftoverTemporaryFiles(const std::string& path) {
  const std::string folder = DirectoryOf(path);
  const std::string file_name = FileNameOf(path);
  DIR* directory = ::opendir(folder.c_str());
  if (directory == nullptr) return;
  while (const struct dirent* entry = ::readdir(directory)) {
    if (!IsTemporaryName(entry->d_name, file_name)) continue;
    const std::string leftover = folder + "/" + entry->d_name;
    struct stat st {};
    if (::lstat(leftover.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(leftover.c_str());
  }
  ::closedir(directory);
}

}  // namespace storage
