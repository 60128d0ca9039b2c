/*
 * Claims a working folder by taking a non-blocking exclusive flock on a descriptor of it, which
 * then moves into the lock object and lives as long as that object. When the flock is refused, the
 * same descriptor gives the device and inode to look up in the text of /proc/locks. That lookup
 * only words the refusal; the flock alone decides who has the folder.
 */
#include "internal/storage/data_folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <vector>

namespace storage {
namespace {

// Reads an unsigned number in base from the whole of text.
template <typename Number>
bool ParseNumber(std::string_view text, int base, Number* number) {
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, *number, base);
  // from_chars stops without an error at the first character that is no digit, so "12x" gives 12
  // with stop at the x; only stop == end turns it down.
  return error == std::errc() && stop == end;
}

std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t start = line.find_first_not_of(' ');
  while (start != std::string_view::npos) {
    // For the last word end is npos: substr shortens the oversized length to what is left, and the
    // next search finds nothing, which ends the loop.
    std::size_t end = line.find(' ', start);
    words.push_back(line.substr(start, end - start));
    start = line.find_first_not_of(' ', end);
  }
  return words;
}

// Whether "MAJOR:MINOR:INODE" (hexadecimal, hexadecimal, decimal) names the file.
bool NamesFile(std::string_view text, dev_t device, ino_t inode) {
  const std::size_t first = text.find(':');
  const std::size_t second = text.find(':', first + 1);
  if (first == std::string_view::npos || second == std::string_view::npos) return false;
  unsigned int major_number = 0;
  unsigned int minor_number = 0;
  ino_t inode_number = 0;
  return ParseNumber(text.substr(0, first), 16, &major_number) &&
         ParseNumber(text.substr(first + 1, second - first - 1), 16, &minor_number) &&
         ParseNumber(text.substr(second + 1), 10, &inode_number) && major_number == major(device) &&
         minor_number == minor(device) && inode_number == inode;
}

Status InUse(int fd) {
  std::string holder = "pid unknown";
  struct stat st {};
  if (::fstat(fd, &st) == 0) {
    std::ifstream in("/proc/locks", std::ios::binary);
    const std::string locks(std::istreambuf_iterator<char>(in), {});
    if (const pid_t pid = FlockHolder(locks, st.st_dev, st.st_ino); pid > 0) {
      holder = "pid " + std::to_string(pid);
    }
  }
  return Status::IoError("./data is in use by another server (" + holder + "); stop it first");
}

}  // namespace

pid_t FlockHolder(std::string_view locks, dev_t device, ino_t inode) {
  while (!locks.empty()) {
    const std::size_t end = locks.find('\n');
    const std::vector<std::string_view> words = Words(locks.substr(0, end));
    locks = end == std::string_view::npos ? std::string_view() : locks.substr(end + 1);
    // "N: FLOCK ADVISORY WRITE PID MAJOR:MINOR:INODE START END"
    pid_t pid = 0;
    // A waiting request has "->" as its second word, which pushes FLOCK to third place, so
    // words[1] passes it over. Pid 0 is refused because 0 means no holder.
    if (words.size() >= 6 && words[1] == "FLOCK" && ParseNumber(words[4], 10, &pid) && pid > 0 &&
        NamesFile(words[5], device, inode)) {
      return pid;
    }
  }
  return 0;
}

Status DataFolderLock::Acquire(const std::string& working_folder,
                               std::unique_ptr<DataFolderLock>* lock) {
  // A flock belongs to the open file description, so a child keeping the descriptor across exec
  // would prolong the claim after this process ends; O_CLOEXEC prevents that.
  files::UniqueFd fd(::open(working_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return SystemError("open", working_folder, errno);
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return InUse(fd.get());
    if (errno != EINTR) return SystemError("lock", working_folder, errno);
  }
  lock->reset(new DataFolderLock(std::move(fd)));
  return Status::OK();
}

}  // namespace storage
