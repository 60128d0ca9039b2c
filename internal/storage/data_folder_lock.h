#pragma once

// Keeping a data folder to one process. Two servers saving into the same files replace each
// other's saves, so a server claims its data folder before it opens the stores, and a second
// server on the same folder refuses to start. The claim is an exclusive flock on the file
// ".lock" inside the folder, which also holds the claimant's process id so that the refusal can
// name it. The system drops the claim when the process ends, however it ends, so a lock file
// left by a killed server never stands in the way. The lock is advisory: tools that only read
// the folder (a backup with tar or cp) are never held up by it.

#include <memory>
#include <string>

#include "internal/files/files.h"
#include "internal/status/status.h"

namespace storage {

// DataFolderLock is the claim on one data folder, held for as long as the object lives. It is
// made and destroyed by one thread, and is never used in between.
class DataFolderLock {
 public:
  // Claims folder for this process: creates the folder as a first save would (with its missing
  // parents, 0755 before the file-creation mask), opens or creates folder/.lock (0600), takes
  // the lock without waiting and writes this process's id into the file. When another process
  // holds the folder, fails with an IoError reading "FOLDER is in use by another server (pid N);
  // stop it first"; other failures read "OP PATH: cause". Touches no other file in the folder.
  static Status Acquire(const std::string& folder, std::unique_ptr<DataFolderLock>* lock);

  // Releases the claim. The lock file stays: removing it would let a server that opened the old
  // file and one that creates a new one both hold a lock.
  ~DataFolderLock() = default;
  DataFolderLock(const DataFolderLock&) = delete;
  DataFolderLock& operator=(const DataFolderLock&) = delete;

 private:
  explicit DataFolderLock(files::UniqueFd fd) : fd_(std::move(fd)) {}

  files::UniqueFd fd_;
};

}  // namespace storage
