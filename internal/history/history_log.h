#pragma once

// HistoryLog keeps the history of one store's records: every change a save made (create,
// update, delete, and what the change was made as: an import, a reminder's mark, a restore, an
// undo) and every change a read found in the data file (by user "file"), one entry per record
// changed, with the time, the user, the action, the change group, the record's identifier and
// its compact JSON before and after.
//
// Files. Append-only segments beside the data files, "<folder>/<name>-<first entry number, 12
// digits>.jsonl" (folder "./data/history"), one JSON text per line: the entries of a save, then
// its seal {"seal":S,"inode":I} naming the data file the save is about to put in place, then,
// once that file is durable, {"committed":S}. A save's entries and seal are flushed before its
// data file replaces the old one; a save that fails is cut off the end again. On opening, a last
// save sealed but not marked committed counts as committed exactly when the data file now is the
// file its seal names, so that after a crash at any moment the history holds the changes the
// data file holds, no more and no fewer. A segment is rolled over between saves once it holds
// 64 MiB or was begun on an earlier day (UTC); Compact removes the segments whose last entry is
// older than the retention.
//
// Reads. An index in memory, built when the log is opened, knows each entry's place, the entries
// of each record (by a hash of its identifier, checked against the entry read) and of each group,
// and the deletions not since followed by another change of their record (the recycle bin), so
// that a record's history, a group and a page of the bin read only their own entries.
//
// Threads. Rounds come one at a time from the store's saving thread; every other member may be
// called from any thread at once.

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/clock/time.h"
#include "internal/files/files.h"
#include "internal/locking/mutex.h"
#include "internal/status/status.h"
#include "internal/storage/change_journal.h"

namespace history {

// One entry as read back. before and after are compact JSON objects, or empty for none.
struct Entry {
  std::uint64_t number = 0;  // in the order the entries were made, from 1
  std::string time;          // RFC 3339, UTC
  std::string user;
  std::string action;
  std::string group;
  std::string id;
  std::string before;
  std::string after;
};

struct LogOptions {
  std::string folder;     // "./data/history"
  std::string name;       // the store's, e.g. "customers"
  std::string data_file;  // "./data/customers.json"
  std::int64_t retention_seconds = 180LL * 24 * 3600;
  std::size_t segment_bytes = 64 << 20;
  clock_time::Clock now = clock_time::Now;
};

class HistoryLog final : public storage::SaveJournal {
 public:
  // Opens the log and settles a save cut short by the end of an earlier run (see above); the
  // folder and the first segment are made with the first entry. Fails with an IoError naming
  // the file.
  static Status Open(LogOptions options, std::unique_ptr<HistoryLog>* log);
  ~HistoryLog() override;

  std::unique_ptr<Round> Begin() override;
  void FileEdited(std::vector<storage::RecordChange> changes) override;

  // The entries of record id, newest first, at most limit.
  Status RecordHistory(std::string_view id, std::size_t limit, std::vector<Entry>* entries);
  // The latest entry of record id; false when the log holds none.
  bool Latest(std::string_view id, Entry* entry);
  // The entries of group, in the order made.
  Status Group(std::string_view group, std::vector<Entry>* entries);
  // The recycle bin: deletions whose record has not changed since (undoing a creation is none),
  // newest first, at most limit, with numbers below before (0: from the newest).
  Status Deleted(std::uint64_t before, std::size_t limit, std::vector<Entry>* entries);
  // Whether entry number is in the recycle bin.
  bool InBin(std::uint64_t number);

  // Removes the segments whose last entry is older than the retention (never the one being
  // written), with their entries.
  void Compact();

  std::size_t entries();

 private:
  class SaveRound;
  struct Segment {
    std::uint64_t first = 0;  // the number of its first entry
    std::string path;
    std::shared_ptr<files::UniqueFd> fd;
    std::int64_t size = 0;
    std::int64_t begun_day = 0;  // days since the epoch, UTC
    std::int64_t last_entry_unix = 0;
  };
  // An entry's place and what the index needs of it.
  struct Ref {
    std::uint32_t segment = 0;  // index into segments_ plus dropped_segments_
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
    std::uint64_t previous = 0;  // the entry before of the same identifier hash; 0 for none
  };
  // An entry about to be indexed: its place in the text of its save, and its keys.
  struct Pending {
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
    std::uint64_t id_hash = 0;
    std::uint64_t group_hash = 0;
    bool binned = false;  // a deletion the bin lists
  };

  explicit HistoryLog(LogOptions options);
  Status Load();
  Status LoadSegment(Segment& segment, bool last) REQUIRES(mutex_);
  Status OpenSegment(std::uint64_t first, Segment* segment);
  Status RollIfDue() REQUIRES(mutex_);
  void Index(std::uint32_t segment, std::int64_t base, const std::vector<Pending>& pending)
      REQUIRES(mutex_);
  // Writes a group of entries by user "file", committed at once.
  void WriteEdits(const std::vector<storage::RecordChange>& changes) REQUIRES(mutex_);
  Status ReadEntry(std::uint64_t number, Entry* entry) EXCLUDES(mutex_);
  Status ReadRef(const Ref& ref, const std::shared_ptr<files::UniqueFd>& fd, Entry* entry);
  const Ref* RefOf(std::uint64_t number) const REQUIRES(mutex_);
  std::shared_ptr<files::UniqueFd> FdOf(const Ref& ref) const REQUIRES(mutex_);

  const LogOptions options_;

  locking::Mutex mutex_;
  std::deque<Segment> segments_ GUARDED_BY(mutex_);
  std::uint32_t dropped_segments_ GUARDED_BY(mutex_) = 0;
  std::deque<Ref> refs_ GUARDED_BY(mutex_);
  std::uint64_t first_number_ GUARDED_BY(mutex_) = 1;  // of refs_.front()
  std::uint64_t next_seal_ GUARDED_BY(mutex_) = 1;
  std::unordered_map<std::uint64_t, std::uint64_t> last_of_id_ GUARDED_BY(mutex_);
  std::unordered_map<std::uint64_t, std::vector<std::uint64_t>> group_entries_ GUARDED_BY(mutex_);
  std::set<std::uint64_t> bin_ GUARDED_BY(mutex_);
  // A save sealed and not yet finished; hand edits found meanwhile wait for it.
  bool in_flight_ GUARDED_BY(mutex_) = false;
  std::vector<std::vector<storage::RecordChange>> deferred_edits_ GUARDED_BY(mutex_);
};

// The hash by which the index knows identifiers and groups.
std::uint64_t KeyHash(std::string_view key);

// Appends the entry line of one change (without its line break).
void AppendEntryLine(std::string& out, std::string_view time, const storage::ChangeContext& context,
                     std::string_view id, std::string_view before, std::string_view after);

}  // namespace history
