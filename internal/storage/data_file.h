#pragma once

// The data files themselves: telling whether a file is still the one read before, reading it
// without ever blocking on something that is not a regular file, and replacing it crash-safely.
// Nothing here knows what the file holds. Every failure is an IoError naming the call and the
// path ("open ./data/customers.json: permission denied"). The functions keep no state and may be
// called from any thread at once; a DataFileWriter is used by one thread at a time.

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/files/files.h"
#include "internal/status/status.h"

namespace storage {

// What the file system says of a file: enough to tell, without reading it, that a file is no
// longer the one seen before (a rename, a write, a change of size or of permissions each change
// one of these). A missing file has an identity of its own.
struct FileIdentity {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  mode_t mode = 0;
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;  // since the Unix epoch
  std::int64_t changed_ns = 0;

  static FileIdentity Of(const struct stat& st);
  bool operator==(const FileIdentity&) const = default;
};

// Whether the identity of a file read at read_started_ns (on the file system's clock, see
// FileClockNow) can be trusted alone. File times advance in timer ticks, so a change made within
// the same tick as an earlier read, and leaving the size as it was, leaves the identity unchanged.
// A read is safe to rely on once the file's last change lies more than a few ticks before the
// moment the read began; until then the content itself must be compared. A file time after that
// moment (set by hand, or by a clock that has since been set back) is never trusted: the clock
// may reach it again.
bool OldEnoughToTrust(const FileIdentity& identity, std::int64_t read_started_ns);

// The current time of the clock that the file system holding path stamps its file times with,
// in nanoseconds since the epoch: the change time of a file made in path's folder without a name
// (O_TMPFILE) and dropped at once, so that a system clock ahead of or behind the file system's
// (another machine's, or a clock set wrong) neither trusts a file too early nor never. Where no
// such file can be made (a missing or read-only folder, a file system without O_TMPFILE), the
// system clock.
std::int64_t FileClockNow(const std::string& path);

// Reads the file at path whole. A file (or a folder on its path) that does not exist gives
// identity.exists == false and no failure. A folder fails with "read PATH: is a directory"; any
// other file that is not a regular file (a FIFO, a device, a socket) fails with "read PATH: not a
// regular file" without being read, so nothing ever waits on it. *identity describes the very
// file read.
Status ReadDataFile(const std::string& path, FileIdentity* identity, std::string* content);

// Whether the file at path is, as ReadDataFile would open it, a regular file of that identity
// whose bytes pass holds(fd, size), which reads them where they lie (the file open as fd, size
// bytes long). False when it is missing, another file, or cannot be opened: the caller then reads
// it whole, to learn what it holds or why it cannot be read.
bool DataFileHolds(const std::string& path, const FileIdentity& identity,
                   const std::function<bool(int fd, std::size_t size)>& holds);

// The identity of the file now at path, as ReadDataFile would find it, without reading it.
// A failure to ask (other than the file being missing) gives an error; the caller then reads the
// file to learn the failure as a read reports it.
Status StatDataFile(const std::string& path, FileIdentity* identity);

// DataFileWriter replaces a data file crash-safely: Open creates the folder with its parents
// (0755) and a temporary file beside the target, Append writes to it, Sync flushes it, Commit
// renames it over the target, and SyncFolder flushes the folder, after which the new content
// survives a crash. A new file gets 0644, an existing
// one keeps its permission bits, and a symbolic link is written through to its target; a file
// kept from everyone but its owner (FileAccess::kOwnerOnly) always gets 0600. Until Commit
// succeeds the former content stays whole; an uncommitted temporary file is removed. A writer is
// used by one thread at a time.
enum class FileAccess { kReadableByAll, kOwnerOnly };

class DataFileWriter {
 public:
  explicit DataFileWriter(std::string path, FileAccess access = FileAccess::kReadableByAll);
  ~DataFileWriter();
  DataFileWriter(const DataFileWriter&) = delete;
  DataFileWriter& operator=(const DataFileWriter&) = delete;

  Status Open();
  // After Open: the inode of the file that Commit puts in place.
  ino_t inode() const { return inode_; }
  Status Append(std::string_view bytes);
  // Flushes what was appended to the disk; the target is still untouched.
  Status Sync();
  // Renames the flushed file over the target. On success *identity is the identity of the file
  // as committed.
  Status Commit(FileIdentity* identity);
  // Flushes the folder after Commit. Until it succeeds the new content is in place but may not
  // survive a crash, so a failure here means the content is not saved.
  Status SyncFolder();

 private:
  const std::string path_;
  const FileAccess access_;
  std::string target_;
  // The path is cleared once the file is renamed over the target.
  files::TemporaryFile temp_;
  ino_t inode_ = 0;
};

// Tests may replace the call that flushes a file or a folder to the disk (::fsync), to show
// what waits for a slow disk and what does not; nullptr restores ::fsync. Not for use while a
// save is in progress.
void ReplaceSyncForTesting(int (*sync)(int fd));
// Tests may likewise replace the system clock (nanoseconds since the epoch) with one set wrong.
void ReplaceSystemClockForTesting(std::int64_t (*now)());

// Removes the temporary files that DataFileWriter leaves beside the file at path when the
// process ends during a save ("<name>.tmp-" and six letters or digits), and nothing else.
void RemoveLeftoverTemporaryFiles(const std::string& path);

}  // namespace storage
