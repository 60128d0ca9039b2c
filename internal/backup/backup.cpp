/*
 * Makes at most one copy of the data per day and prunes the old ones. BackUp first gathers
 * everything to copy in memory, writes it into a hidden folder, flushes it, and renames that
 * folder to the day's name, so that name appears only on finished content. Pruning runs after a
 * copy is made and also when the day's copy was already there. DailyBackups drives this from its
 * own thread: Pass works out the local day, calls BackUp and turns the outcome into a log line.
 */
#include "internal/backup/backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "internal/files/files.h"
#include "internal/logging/logging.h"
#include "internal/storage/data_file.h"

namespace backup {
namespace {

namespace fs = std::filesystem;

// Part of a hidden folder's name, as in .2026-12-31.partial-Ab12Cd; BackUp builds that name and
// RemoveOldCopies takes it apart, so both must use the same mark.
constexpr std::string_view kPartialMark = ".partial-";

// Flushes the folder's own entries: syncing a file does not by itself put its name on the disk,
// and neither does a rename.
Status SyncFolder(const std::string& path) {
  files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return SystemError("open", path, errno);
  if (::fsync(fd.get()) != 0) return SystemError("sync", path, errno);
  return Status::OK();
}

// A new private file at path holding what write hands to emit, on the disk when this returns.
Status WritePrivateFile(
    const std::string& path,
    const std::function<Status(const std::function<Status(std::string_view)>&)>& write) {
  // O_EXCL fails on a name that already exists, so nothing is overwritten, and the mode 0600
  // applies from the file's creation.
  files::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return SystemError("open", path, errno);
  if (Status s =
          write([&](std::string_view bytes) { return files::WriteAll(fd.get(), bytes, path); });
      !s.ok()) {
    return s;
  }
  if (::fsync(fd.get()) != 0) return SystemError("sync", path, errno);
  // The close is checked as well, since some file systems report a failed write only there.
  if (fd.Close() != 0) return SystemError("close", path, errno);
  return Status::OK();
}

Status MakePrivateFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return SystemError("mkdir", path, errno);
  return Status::OK();
}

// What a copy holds, taken before anything is written: the stores' snapshots of the data files
// that exist, and the texts of the other files by their paths in the copy.
struct Content {
  std::vector<std::pair<std::string, std::shared_ptr<const storage::Snapshot>>> data_files;
  std::vector<std::pair<std::string, std::string>> other_files;  // path in the copy, text
  std::vector<std::string> folders;                              // to make first, in the copy
  bool empty() const { return data_files.empty() && other_files.empty(); }
};

// Reads the file at path whole into *text; *exists false for a missing one.
Status ReadWhole(const std::string& path, std::string* text, bool* exists) {
  storage::FileIdentity identity;
  if (Status s = storage::ReadDataFile(path, &identity, text); !s.ok()) return s;
  *exists = identity.exists;
  return Status::OK();
}

Status Gather(const BackupOptions& options, Content* content) {
  for (const DataFile& data_file : options.data_files) {
    std::shared_ptr<const storage::Snapshot> snapshot;
    if (Status s = data_file.current(&snapshot); !s.ok()) return s;
    if (snapshot->identity_.exists) content->data_files.emplace_back(data_file.file_name, snapshot);
  }
  for (const std::string& path : options.whole_files) {
    std::string text;
    bool exists = false;
    if (Status s = ReadWhole(path, &text, &exists); !s.ok()) return s;
    if (exists) content->other_files.emplace_back(fs::path(path).filename().string(), text);
  }
  for (const SideFolder& side : options.side_folders) {
    const std::string folder = fs::path(side.path).filename().string();
    std::vector<std::string> names;
    std::error_code error;
    // With an error code given, a missing folder yields an empty range rather than an exception.
    for (const auto& entry : fs::directory_iterator(side.path, error)) {
      const std::string name = entry.path().filename().string();
      if (entry.is_regular_file(error) && name.find(".tmp-") == std::string::npos) {
        names.push_back(name);
      }
    }
    std::sort(names.begin(), names.end());
    if (!names.empty()) content->folders.push_back(folder);
    for (const std::string& name : names) {
      std::string text;
      bool exists = false;
      if (Status s = ReadWhole(side.path + "/" + name, &text, &exists); !s.ok()) return s;
      if (!exists) continue;                                 // removed meanwhile (an undone import)
      // With the text {"a":1}, a line feed and then {"b": the feed is at index 7, so 8 bytes stay
      // and the unfinished line goes.
      if (side.appended) text.resize(text.rfind('\n') + 1);  // npos + 1 is 0: no whole line
      content->other_files.emplace_back(folder + "/" + name, std::move(text));
    }
  }
  return Status::OK();
}

// Writes content into folder, new and empty, and flushes it.
Status WriteCopy(const Content& content, const std::string& folder) {
  // Named members rather than bindings: clang 14 cannot capture a structured binding.
  for (const auto& data_file : content.data_files) {
    const auto& snapshot = data_file.second;
    if (Status s = WritePrivateFile(
            folder + "/" + data_file.first,
            [&](const auto& emit) { return storage::WriteDataFileText(*snapshot, emit); });
        !s.ok()) {
      return s;
    }
  }
  // Folders must exist before the other files, whose paths lead into them. They are flushed once
  // those files are in, and the copy's own folder last.
  for (const std::string& name : content.folders) {
    if (Status s = MakePrivateFolder(folder + "/" + name); !s.ok()) return s;
  }
  for (const auto& other_file : content.other_files) {
    const std::string& text = other_file.second;
    if (Status s = WritePrivateFile(folder + "/" + other_file.first,
                                    [&](const auto& emit) { return emit(text); });
        !s.ok()) {
      return s;
    }
  }
  for (const std::string& name : content.folders) {
    if (Status s = SyncFolder(folder + "/" + name); !s.ok()) return s;
  }
  return SyncFolder(folder);
}

// Removes what CopiesBeyond names and the hidden folders of copies cut short.
void RemoveOldCopies(const BackupOptions& options) {
  std::error_code error;
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(options.folder, error)) {
    std::string name = entry.path().filename().string();
    // In .2026-12-31.partial-Ab12Cd the mark is found at index 11, so the 10 characters after the
    // dot are tested as a day. Hidden folders named otherwise are not removed.
    if (name.starts_with(".") && name.find(kPartialMark) != std::string::npos &&
        IsDayName(name.substr(1, name.find(kPartialMark) - 1))) {
      fs::remove_all(entry.path(), error);
      continue;
    }
    names.push_back(std::move(name));
  }
  for (const std::string& name : CopiesBeyond(std::move(names), options.keep)) {
    fs::remove_all(fs::path(options.folder) / name, error);
    if (error)
      logging::Println("Backup failed: remove " + options.folder + "/" + name + ": " +
                       error.message());
  }
}

}  // namespace

std::string DayName(std::int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  ::localtime_r(&t, &local);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &local);
  return text;
}

bool IsDayName(std::string_view name) {
  // The size is tested first so that the indexes below stay in range. Only the shape counts:
  // 2026-99-99 passes.
  if (name.size() != 10 || name[4] != '-' || name[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return true;
}

std::vector<std::string> CopiesBeyond(std::vector<std::string> names, int keep) {
  std::erase_if(names, [](const std::string& name) { return !IsDayName(name); });
  std::sort(names.begin(), names.end());  // oldest first: the names sort as the days do
  // A keep of 0 or less counts as 1, so the newest copy is never listed. With three days and a
  // keep of 2, the resize leaves one name, the oldest.
  const std::size_t kept = static_cast<std::size_t>(std::max(keep, 1));
  if (names.size() <= kept) return {};
  names.resize(names.size() - kept);
  return names;
}

Status BackUp(const BackupOptions& options, const std::string& day, bool* made) {
  *made = false;
  const std::string target = options.folder + "/" + day;
  struct stat st {};
  // Whatever bears the day's name counts as its copy; the content is not looked at. Pruning still
  // runs, so a lowered keep takes effect without waiting for the next day's copy.
  if (::lstat(target.c_str(), &st) == 0) {
    RemoveOldCopies(options);
    return Status::OK();
  }
  if (errno != ENOENT) return SystemError("stat", target, errno);
  Content content;
  if (Status s = Gather(options, &content); !s.ok()) return s;
  if (content.empty()) return Status::OK();
  if (Status s = MakePrivateFolder(options.folder); !s.ok()) return s;
  std::string partial = options.folder + "/." + day + std::string(kPartialMark) + "XXXXXX";
  // mkdtemp replaces the six X in place and creates the folder with mode 0700. It lies beside the
  // target, which keeps the rename within one folder.
  if (::mkdtemp(partial.data()) == nullptr) return SystemError("mkdtemp", partial, errno);
  Status written = WriteCopy(content, partial);
  if (written.ok() && ::rename(partial.c_str(), target.c_str()) != 0) {
    written = SystemError("rename", target, errno);
  }
  if (!written.ok()) {
    std::error_code error;
    fs::remove_all(partial, error);
    return written;
  }
  // Puts the rename itself on the disk; pruning comes after, so that old copies go only once the
  // new one is there to stay.
  if (Status s = SyncFolder(options.folder); !s.ok()) return s;
  *made = true;
  RemoveOldCopies(options);
  return Status::OK();
}

DailyBackups::DailyBackups(BackupOptions options)
    : options_(std::move(options)),
      loop_(std::chrono::hours(1), [this](const schedule::StopSignal&) { Pass(); }) {}

DailyBackups::~DailyBackups() { Stop(); }

void DailyBackups::Start() {
  thread_ = std::thread([this] {
    Pass();
    loop_.Run();
  });
}

void DailyBackups::Stop() {
  // Makes Stop harmless before Start and when called twice, as by hand and then by the destructor.
  // The loop is told to stop before the join, which would otherwise wait on Run.
  if (!thread_.joinable()) return;
  loop_.Stop();
  thread_.join();
}

void DailyBackups::Pass() const {
  // An exception leaving the thread's function would end the program, so it becomes a log line and
  // a later pass can try again.
  try {
    const auto now = std::chrono::system_clock::now();
    const std::int64_t seconds =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    bool made = false;
    const std::string day = DayName(seconds);
    // Success with made false logs nothing: the day's copy was there already, or there was nothing
    // to copy.
    if (Status s = BackUp(options_, day, &made); !s.ok()) {
      logging::Println("Backup failed: " + s.message());
    } else if (made) {
      logging::Println("Backup made: " + options_.folder + "/" + day);
    }
  } catch (const std::exception& e) {
    logging::Println(std::string("Backup failed: ") + e.what());
  }
}

}  // namespace backup
