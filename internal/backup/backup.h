#pragma once

// Daily copies of the data: each a folder "<folder>/YYYY-MM-DD" (the local date) holding the data
// files as their stores hold them at that moment, and the files beside them (the team's
// accounts, the import logs in imports/, the history in history/) as they stand. A copy is
// written into a hidden folder beside it and renamed into place once every file in it is on the
// disk, so a copy that is there is whole, whatever stopped the program meanwhile; each data
// file is consistent in itself, being written from one snapshot of its store (never copied from
// the file while a save may replace it). Copies are private: folders 0700, files 0600. The newest
// copies are kept, as many as asked; older ones, and hidden folders left by copies cut short, are
// removed. Nothing else in the folder is touched.
//
// Restoring is copying a copy's content back over the data folder while no server runs in it.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/schedule/schedule.h"
#include "internal/status/status.h"
#include "internal/storage/snapshot.h"

namespace backup {

// One data file to copy: its name in the data folder and in a copy, and its store's records as
// they stand now (a snapshot of a missing file has identity_.exists false and is left out).
struct DataFile {
  std::string file_name;
  std::function<Status(std::shared_ptr<const storage::Snapshot>*)> current;
};

// A folder beside the data files whose files are copied into a folder of the same name in the
// copy, each read whole, the temporary files of writes in progress ("NAME.tmp-XXXXXX") left out.
// Files that are only replaced by renames (import logs) read as one whole version; files that
// are appended to (the history's segments) are copied up to their last whole line.
struct SideFolder {
  std::string path;
  bool appended = false;
};

struct BackupOptions {
  std::string folder;  // made 0700 when missing; its parent must exist
  int keep = 7;        // copies kept, at least 1
  std::vector<DataFile> data_files;
  // Other files beside the data files, only ever replaced by renames (the team's accounts):
  // copied under their own names, read whole; a missing one is left out.
  std::vector<std::string> whole_files;
  std::vector<SideFolder> side_folders;  // a missing folder has nothing to copy
};

// The name of the copy of the local day holding unix_seconds: "YYYY-MM-DD".
std::string DayName(std::int64_t unix_seconds);
// Whether name has the form DayName gives.
bool IsDayName(std::string_view name);
// Of the names in a backup folder, those to remove so that the keep newest copies remain, oldest
// first; names that are no copy's are never among them.
std::vector<std::string> CopiesBeyond(std::vector<std::string> names, int keep);

// Makes the copy named day when there is none yet, then removes what CopiesBeyond names and the
// hidden folders of copies cut short. With no file to copy nothing is made (there is nothing to
// keep yet). *made tells whether a copy was made. Failures are IoErrors naming the
// call and the path, or a store's failure to read; a copy that failed leaves nothing behind.
Status BackUp(const BackupOptions& options, const std::string& day, bool* made);

// DailyBackups runs BackUp for the present day on a thread of its own: at Start, then every hour,
// so that a day's copy is made within an hour of the day's start while the program runs. Each
// copy made gets the log line "Backup made: FOLDER/DAY", a failure "Backup failed: MESSAGE". It
// reads the stores as any reader does and never holds up a request. Start and Stop are called
// from one thread; the options' functions must outlive Stop.
class DailyBackups {
 public:
  explicit DailyBackups(BackupOptions options);
  // Stops.
  ~DailyBackups();
  DailyBackups(const DailyBackups&) = delete;
  DailyBackups& operator=(const DailyBackups&) = delete;

  void Start();
  // Waits for a copy in progress to end.
  void Stop();

 private:
  void Pass() const;

  const BackupOptions options_;
  schedule::ReminderLoop loop_;
  std::thread thread_;
};

}  // namespace backup
