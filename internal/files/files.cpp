/*
 * Implements descriptor ownership, complete writes and temporary file creation, turning failed
 * system calls into a Status or an errno value.
 */
#include "internal/files/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

namespace files {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

int UniqueFd::release() { return std::exchange(fd_, -1); }

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int UniqueFd::Close() {
  if (fd_ < 0) return 0;
  // The descriptor is released before close runs, so the destructor cannot close the same number a
  // second time.
  return ::close(release()) == 0 ? 0 : errno;
}

Status WriteAll(int fd, std::string_view bytes, std::string_view path) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      // An interrupted call wrote nothing, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return SystemError("write", path, errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return Status::OK();
}

Status CreateTemporaryFile(std::string_view folder, std::string_view prefix,
                           std::string_view reported_as, TemporaryFile* file) {
  std::string path(folder);
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path.append(prefix).append("XXXXXX");
  // mkostemp replaces the six X characters in place, so path then holds the real name.
  UniqueFd fd(::mkostemp(path.data(), O_CLOEXEC));
  if (!fd.valid()) return SystemError("open", reported_as, errno);
  file->fd = std::move(fd);
  file->path = std::move(path);
  return Status::OK();
}

}  // namespace files
