#pragma once

// Keeping the data folder to one server. Two servers saving into the same files replace each
// other's saves, and each removes the temporary files of the other's saves in progress, so a
// server claims its data folder before it opens the stores, and a second server on the same
// folder refuses to start. The data folder is always "./data" in the server's working folder, so
// two servers on one data folder are two servers in one working folder, and the claim is an
// exclusive flock on the working folder itself: the data folder need not exist (the first change
// creates it, start-up does not) and no file is added anywhere for the claim. The system drops
// the claim when the process ends, however it ends, so a killed server never stands in the way.
// The lock is advisory: tools that only read the folders (a backup with tar or cp) are never held
// up by it. The refusal names the holder's process, as /proc/locks lists it.

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "internal/files/files.h"
#include "internal/status/status.h"

namespace storage {

// DataFolderLock is the claim on the data folder "./data" of one working folder, held for as
// long as the object lives. It is made and destroyed by one thread, and is never used in between.
class DataFolderLock {
 public:
  // Claims the data folder of working_folder for this process: opens working_folder and takes
  // an exclusive flock on it without waiting. Creates and changes nothing. When another open of
  // the folder holds the lock (another process, or another claim in this one), fails with an
  // IoError reading "./data is in use by another server (pid N); stop it first", or "(pid
  // unknown)" in place of "(pid N)" when /proc/locks names no holder (it cannot be read, the
  // holder is outside this process's pid namespace, or the lock was released meanwhile). Other
  // failures read "OP PATH: cause" ("open .: permission denied").
  static Status Acquire(const std::string& working_folder, std::unique_ptr<DataFolderLock>* lock);

  // Releases the claim.
  ~DataFolderLock() = default;
  DataFolderLock(const DataFolderLock&) = delete;
  DataFolderLock& operator=(const DataFolderLock&) = delete;

 private:
  explicit DataFolderLock(files::UniqueFd fd) : fd_(std::move(fd)) {}

  files::UniqueFd fd_;
};

// The process that holds a flock on the file (device, inode) according to locks, a text in the
// form of /proc/locks: one lock a line, such as "1: FLOCK  ADVISORY  WRITE 1234 fd:01:5678 0 EOF"
// (the holder's pid, then the device's major and minor numbers in hexadecimal and the inode in
// decimal). Gives 0 when no line names a holder. Requests still waiting ("1: -> FLOCK ...") and
// locks of other kinds (POSIX, OFDLCK, LEASE) are passed over.
pid_t FlockHolder(std::string_view locks, dev_t device, ino_t inode);

}  // namespace storage
