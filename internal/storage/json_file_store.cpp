#include "internal/storage/json_file_store.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <numeric>
#include <queue>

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

namespace {

// Counts of marked positions 0..n-1, for "how many marked up to x" and "the k-th marked".
class PositionSet {
 public:
  explicit PositionSet(std::size_t n) : tree_(n + 1, 0) {}
  void Mark(std::size_t position) {
    for (std::size_t i = position + 1; i < tree_.size(); i += i & (~i + 1)) ++tree_[i];
    ++size_;
  }
  std::size_t size() const { return size_; }
  // How many marked positions are at most position.
  std::size_t CountUpTo(std::size_t position) const {
    std::size_t count = 0;
    for (std::size_t i = position + 1; i > 0; i -= i & (~i + 1)) count += tree_[i];
    return count;
  }
  // The k-th smallest marked position, counting from 0; k < size().
  std::size_t Nth(std::size_t k) const {
    std::size_t position = 0;
    std::size_t step = 1;
    while (step * 2 < tree_.size()) step *= 2;
    for (; step > 0; step /= 2) {
      if (position + step < tree_.size() && tree_[position + step] <= k) {
        position += step;
        k -= tree_[position];
      }
    }
    return position;
  }

 private:
  std::vector<std::size_t> tree_;
  std::size_t size_ = 0;
};

// The procedure run as it is, on (time, position) entries. Each pass leaves the latest of the
// rest at i, so once the rest holds no equal times it ends as a descending sort.
std::vector<std::size_t> RunExchange(const std::vector<clock_time::Time>& times,
                                     const std::vector<std::size_t>& descending) {
  std::vector<std::size_t> entries(times.size());
  std::iota(entries.begin(), entries.end(), 0);
  std::size_t equal_neighbours = 0;
  for (std::size_t i = 1; i < descending.size(); ++i) {
    equal_neighbours += times[descending[i]] == times[descending[i - 1]];
  }
  std::size_t i = 0;
  for (; equal_neighbours > 0 && i + 1 < entries.size(); ++i) {
    const clock_time::Time& latest = times[descending[i]];
    for (std::size_t j = i + 1; j < entries.size() && !(times[entries[i]] == latest); ++j) {
      if (times[entries[i]].Before(times[entries[j]])) std::swap(entries[i], entries[j]);
    }
    equal_neighbours -= times[descending[i + 1]] == latest;
  }
  std::stable_sort(entries.begin() + static_cast<std::ptrdiff_t>(i), entries.end(),
                   [&](std::size_t a, std::size_t b) { return times[b].Before(times[a]); });
  return entries;
}

}  // namespace

// How the procedure orders equal times. Each pass puts the latest of the rest at i, so passes
// hand out the times in descending order, and the entries of one time t come out in the order
// they stand in when t becomes the latest of the rest. Until then, look only at the entries of t
// and the later ones: each pass, the chain of swaps reaches the first of them and then runs
// along the later ones only, so earlier entries never change what happens to these. Every pass
// takes the lowest position among them out; when that position holds an entry of t, that entry
// moves to the lowest position held by a later time, which leaves the later times. The later
// times thus leave their original positions lowest first, whatever they do among themselves,
// and the entries of t can be followed alone: for the p-th pass, if the lowest entry of t stands
// below the p-th lowest original position of a later time, it moves there.
std::vector<std::size_t> ExchangeOrder(const std::vector<clock_time::Time>& times,
                                       std::size_t max_tie_groups) {
  std::vector<std::size_t> order(times.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return times[b].Before(times[a]); });
  std::size_t tie_groups = 0;
  for (std::size_t i = 1; i < order.size(); ++i) {
    tie_groups += times[order[i]] == times[order[i - 1]] &&
                  (i == 1 || !(times[order[i - 1]] == times[order[i - 2]]));
  }
  if (tie_groups == 0) return order;
  if (tie_groups > max_tie_groups) return RunExchange(times, order);

  PositionSet later(times.size());
  for (std::size_t start = 0; start < order.size();) {
    std::size_t end = start + 1;
    while (end < order.size() && times[order[end]] == times[order[start]]) ++end;
    if (end - start > 1) {
      // (position, entry) of each entry of this time, lowest position on top.
      using Slot = std::pair<std::size_t, std::size_t>;
      std::priority_queue<Slot, std::vector<Slot>, std::greater<Slot>> slots;
      for (std::size_t k = start; k < end; ++k) slots.push({order[k], order[k]});
      for (std::size_t pass = 0; pass < later.size() && !slots.empty();) {
        const Slot lowest = slots.top();
        pass = std::max(pass, later.CountUpTo(lowest.first));
        if (pass >= later.size()) break;
        slots.pop();
        slots.push({later.Nth(pass), lowest.second});
        ++pass;
      }
      for (std::size_t k = start; k < end; ++k) {
        order[k] = slots.top().second;
        slots.pop();
      }
    }
    for (std::size_t k = start; k < end; ++k) later.Mark(order[k]);
    start = end;
  }
  return order;
}

}  // namespace storage
