#pragma once

// Open file descriptors owned by one object, writing a whole buffer to one, and new temporary
// files. Every function may be called from any thread; a UniqueFd, like the descriptor it holds,
// is used by one thread at a time.

#include <string>
#include <string_view>

#include "internal/status/status.h"

namespace files {

// UniqueFd owns an open file descriptor and closes it when destroyed, so a descriptor is closed
// on every way out of the code that opened it unless it is handed on with release(). An empty
// UniqueFd holds -1. It can be moved, not copied.
class UniqueFd {
 public:
  UniqueFd() = default;
  // Takes over fd, which may be -1 (as a failed open returns).
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Hands the descriptor to the caller, who must close it; this UniqueFd becomes empty.
  int release();
  // Closes the descriptor held, if any, ignoring what close reports, and takes over fd.
  void reset(int fd = -1);
  // Closes the descriptor now for callers to whom the outcome matters (a close may be the first
  // to report that written data did not reach the disk). Returns 0, or the errno of the failure;
  // the descriptor is gone either way. An empty UniqueFd returns 0.
  int Close();

 private:
  int fd_ = -1;
};

// Writes all of bytes to fd, going on after short writes and interruptions. A failure reads
// "write PATH: cause", path being the name the caller knows the file by.
Status WriteAll(int fd, std::string_view bytes, std::string_view path);

// A file made by CreateTemporaryFile: its descriptor, open for reading and writing, and its path.
struct TemporaryFile {
  UniqueFd fd;
  std::string path;
};

// Creates a new file in folder (the working folder when empty) whose name is prefix followed by
// six random letters and digits,
// with mode 0600 and close-on-exec, and never an existing file. The caller owns the file: it
// removes or renames it, and closes *file's descriptor (destroying *file does that). A failure
// creates nothing and reads "open NAME: cause", NAME being reported_as: the name a person knows
// the file by, such as the file a temporary one is to replace.
Status CreateTemporaryFile(std::string_view folder, std::string_view prefix,
                           std::string_view reported_as, TemporaryFile* file);

}  // namespace files
