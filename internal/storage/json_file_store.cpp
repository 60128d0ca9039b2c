#include "internal/storage/json_file_store.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace storage {
namespace {

// The process's file-creation mask, read once before any thread starts.
const mode_t kUmask = [] {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}();

std::string DirectoryOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Creates path and its missing parents with mode 0755, as os.MkdirAll does.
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

}  // namespace

Status ReadDataFile(const std::string& path, bool* exists, std::string* content) {
  *exists = true;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    *exists = false;
    return Status::OK();
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SystemError("open", path, errno);
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    content->reserve(static_cast<std::size_t>(st.st_size));
  }
  char buffer[1 << 16];
  while (true) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      ::close(fd);
      return SystemError("read", path, error);
    }
    if (got == 0) break;
    content->append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return Status::OK();
}

DataFileWriter::DataFileWriter(std::string path) : path_(std::move(path)) {}

DataFileWriter::~DataFileWriter() {
  if (fd_ >= 0) ::close(fd_);
  if (!temp_path_.empty()) ::unlink(temp_path_.c_str());
}

Status DataFileWriter::Open() {
  if (Status s = MakeDirectories(DirectoryOf(path_)); !s.ok()) return s;
  target_ = ResolveLinks(path_);
  std::string temp_path = target_ + ".tmp-XXXXXX";
  fd_ = ::mkstemp(temp_path.data());
  if (fd_ < 0) return SystemError("open", path_, errno);
  temp_path_ = std::move(temp_path);

  struct stat existing {};
  mode_t mode = 0644 & ~kUmask;
  if (::stat(target_.c_str(), &existing) == 0) {
    mode = existing.st_mode & 07777;
    if (::fchown(fd_, existing.st_uid, existing.st_gid) != 0) {
      // Keeping the owner needs privileges we may not have; the content matters more.
    }
  }
  if (::fchmod(fd_, mode) != 0) return SystemError("chmod", path_, errno);
  return Status::OK();
}

Status DataFileWriter::Append(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd_, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return SystemError("write", path_, errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return Status::OK();
}

Status DataFileWriter::Commit() {
  if (::fsync(fd_) != 0) return SystemError("sync", path_, errno);
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return SystemError("close", path_, errno);
  if (::rename(temp_path_.c_str(), target_.c_str()) != 0)
    return SystemError("rename", path_, errno);
  temp_path_.clear();
  int folder_fd = ::open(DirectoryOf(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd >= 0) {
    ::fsync(folder_fd);
    ::close(folder_fd);
  }
  return Status::OK();
}

Status CheckRecordArray(const json::Value& top, std::string_view list_type) {
  if (top.is_null() || top.kind() == json::Value::Kind::kArray) return Status::OK();
  return Status::Error("json: cannot unmarshal " + std::string(top.KindName()) +
                       " into Go value of type " + std::string(list_type));
}

}  // namespace storage
