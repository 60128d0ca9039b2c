#include "internal/storage/data_folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "internal/storage/data_file.h"

namespace storage {
namespace {

constexpr std::string_view kLockFileName = ".lock";

// The process id the holder wrote into the lock file; empty when there is none yet (the holder
// may have taken the lock a moment ago and not written it).
std::string HolderId(int fd) {
  char text[32];
  const ssize_t got = ::pread(fd, text, sizeof text, 0);
  std::string id;
  for (ssize_t i = 0; i < got && text[i] >= '0' && text[i] <= '9'; ++i) id.push_back(text[i]);
  return id;
}

Status InUse(const std::string& folder, int fd) {
  const std::string id = HolderId(fd);
  const std::string holder = id.empty() ? "" : " (pid " + id + ")";
  return Status::IoError(folder + " is in use by another server" + holder + "; stop it first");
}

}  // namespace

Status DataFolderLock::Acquire(const std::string& folder, std::unique_ptr<DataFolderLock>* lock) {
  if (Status s = MakeFolders(folder); !s.ok()) return s;
  const std::string path = folder + "/" + std::string(kLockFileName);
  // Not following a link: the file is truncated below, and must be this one.
  files::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return SystemError("open", path, errno);
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return InUse(folder, fd.get());
    if (errno != EINTR) return SystemError("lock", path, errno);
  }
  if (::ftruncate(fd.get(), 0) != 0) return SystemError("write", path, errno);
  if (Status s = files::WriteAll(fd.get(), std::to_string(::getpid()) + "\n", path); !s.ok()) {
    return s;
  }
  lock->reset(new DataFolderLock(std::move(fd)));
  return Status::OK();
}

}  // namespace storage
