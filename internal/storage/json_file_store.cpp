#include "internal/storage/json_file_store.h"

#include <openssl/rand.h>

#include <chrono>
#include <cstdlib>
#include <new>

#include "internal/ascii/ascii.h"
#include "internal/metrics/metrics.h"
#include "internal/storage/import_log.h"

namespace storage {
namespace {

// How long a look at the file that found it unchanged lets TryCurrent answer without looking
// again.
constexpr std::int64_t kConfirmationLasts = 2'000'000;

// Monotonic nanoseconds, so that comparing an arrival with the start of a check stays right when
// the wall clock is set back.
std::int64_t SteadyNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The records that differ between two snapshots of a file, by identifier: in before's file
// order those gone or changed, then in after's those new.
std::vector<RecordChange> Differences(const Snapshot& before, const Snapshot& after) {
  std::vector<RecordChange> changes;
  for (std::size_t i = 0; i < before.size(); ++i) {
    const std::size_t j = after.Find(before.Id(i));
    if (j == Snapshot::npos) {
      changes.push_back({std::string(before.Id(i)), std::string(before.Encoded(i)), {}});
    } else if (after.Encoded(j) != before.Encoded(i)) {
      changes.push_back({std::string(before.Id(i)), std::string(before.Encoded(i)),
                         std::string(after.Encoded(j))});
    }
  }
  for (std::size_t j = 0; j < after.size(); ++j) {
    if (before.Find(after.Id(j)) == Snapshot::npos) {
      changes.push_back({std::string(after.Id(j)), {}, std::string(after.Encoded(j))});
    }
  }
  return changes;
}

}  // namespace

namespace {

// The identifier of 16 random bytes, laid out as a version-4 UUID.
std::string UUIDOf(std::span<unsigned char, 16> bytes) {
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  return ascii::HexString(bytes);
}

}  // namespace

std::string GenerateUUID() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) std::abort();
  return UUIDOf(bytes);
}

std::string UUIDSource::Next() {
  if (used_ == kBatch) {
    if (RAND_bytes(bytes_, sizeof bytes_) != 1) std::abort();
    used_ = 0;
  }
  return UUIDOf(std::span<unsigned char, 16>(bytes_ + 16 * used_++, 16));
}

RecordEditor::RecordEditor(std::shared_ptr<const Snapshot> base) : base_(std::move(base)) {
  items_.reserve(base_->size() + 1);
  for (std::size_t i = 0; i < base_->size(); ++i) {
    items_.push_back(Item{base_->Encoded(i), base_->Id(i), base_->ListedBy(i), 0, false,
                          base_->ListedPositionOf(i)});
  }
}

// While positions still match the base, its own lookup covers the old records and only appended
// ones are scanned: with 3 base records and 2 appended, a miss there leaves positions 3 and 4.
// After a reordering the whole list is scanned.
std::size_t RecordEditor::Find(std::string_view id) const {
  std::size_t from = 0;
  if (!reordered_) {
    if (std::size_t i = base_->Find(id); i != Snapshot::npos) return i;
    from = base_->size();
  }
  for (std::size_t i = from; i < items_.size(); ++i) {
    if (items_[i].id == id) return i;
  }
  return Snapshot::npos;
}

// The arena returns both texts as one run, split here by length: 40 bytes of JSON and a 32-byte
// identifier come back as 72 bytes, cut at 40.
RecordEditor::Item RecordEditor::Own(std::string_view encoded, std::string_view id,
                                     clock_time::Time listed_by) {
  const TextArena::Text texts = owned_.Add(encoded, id);
  return Item{texts.view.substr(0, encoded.size()), texts.view.substr(encoded.size()), listed_by,
              texts.chunk, true};
}

void RecordEditor::Free(const Item& item) {
  if (!item.owned) return;
  owned_.Release(item.chunk);
}

void RecordEditor::Append(std::string_view encoded, std::string_view id,
                          clock_time::Time listed_by) {
  items_.push_back(Own(encoded, id, listed_by));
  Tell(id, {}, encoded);
}

void RecordEditor::Append(RecordBatch&& batch) {
  const std::uint32_t offset = owned_.Absorb(std::move(batch.texts_));
  items_.reserve(items_.size() + batch.items_.size());
  for (const RecordBatch::Item& item : batch.items_) {
    if (item.dropped) continue;
    const std::string_view texts = item.record.view;
    items_.push_back(Item{texts.substr(0, texts.size() - item.id_size),
                          texts.substr(texts.size() - item.id_size), item.listed_by,
                          item.record.chunk + offset, true});
    Tell(items_.back().id, {}, items_.back().encoded);
  }
  std::vector<RecordBatch::Item>().swap(batch.items_);
}

void RecordEditor::Replace(std::size_t i, std::string_view encoded, std::string_view id,
                           clock_time::Time listed_by) {
  if (id != items_[i].id) reordered_ = true;
  // A record replaced by the same text has not changed.
  if (encoded != items_[i].encoded) Tell(id, items_[i].encoded, encoded);
  Item replaced = Own(encoded, id, listed_by);
  Free(items_[i]);
  items_[i] = replaced;
}

void RecordEditor::Erase(std::size_t i) {
  Tell(items_[i].id, items_[i].encoded, {});
  Free(items_[i]);
  items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(i));
  reordered_ = true;
}

void RecordEditor::EraseAll(const std::vector<std::size_t>& positions) {
  if (positions.empty()) return;
  std::size_t kept = 0;
  std::size_t next = 0;
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (next < positions.size() && positions[next] == i) {
      Tell(items_[i].id, items_[i].encoded, {});
      Free(items_[i]);
      ++next;
      continue;
    }
    items_[kept++] = items_[i];
  }
  items_.resize(kept);
  reordered_ = true;
}

std::unique_ptr<Snapshot> RecordEditor::Build(bool latest_first) && {
  std::vector<Snapshot::Entry> entries;
  entries.reserve(items_.size());
  for (const Item& item : items_) {
    entries.push_back({item.encoded, item.id, item.listed_by, item.base_listed});
  }
  return std::make_unique<Snapshot>(
      entries, latest_first, [this](std::size_t i) { Free(items_[i]); }, base_.get());
}

// A caller of Modify in the queue. done is read and written with the queue's lock held (the
// analysis cannot name another object's lock here); changed and status are written by the round
// that saves the change, before it sets done.
struct SnapshotFile::Waiter {
  const Change* change = nullptr;
  ChangeContext context;
  bool done = false;
  bool changed = false;
  Status status;
  locking::CondVar wake;
};

SnapshotFile::SnapshotFile(std::string path, bool latest_first, ReadContent read_content)
    : path_(std::move(path)), latest_first_(latest_first), read_content_(std::move(read_content)) {}

SnapshotFile::~SnapshotFile() {
  locking::MutexLock lock(queue_mutex_);
  while (!queue_.empty()) idle_.Wait(queue_mutex_);
}

Status SnapshotFile::ReadRecord(std::string_view text, std::string* encoded, std::string* id,
                                clock_time::Time* listed_by) const {
  const std::string content = "[" + std::string(text) + "]";
  int records = 0;
  Status read = read_content_(
      content, [&](std::string_view record, std::string_view record_id, clock_time::Time listed) {
        ++records;
        *encoded = record;
        *id = record_id;
        *listed_by = listed;
      });
  if (read.ok() && records != 1) return Status::Invalid("not one record");
  return read;
}

bool SnapshotFile::TryCurrent(std::shared_ptr<const Snapshot>* out) const {
  std::shared_ptr<const Snapshot> snapshot = current_.load();
  if (snapshot == nullptr || !snapshot->status().ok() || !snapshot->trusted_.load()) return false;
  if (SteadyNow() - snapshot->checked_at_.load() > kConfirmationLasts) return false;
  *out = std::move(snapshot);
  return true;
}

Status SnapshotFile::Current(std::shared_ptr<const Snapshot>* out) {
  const std::int64_t arrival = SteadyNow();
  std::shared_ptr<const Snapshot> snapshot = current_.load();
  if (snapshot != nullptr && snapshot->status().ok() && snapshot->trusted_.load()) {
    FileIdentity identity;
    if (StatDataFile(path_, &identity).ok() && identity == snapshot->identity_) {
      // The look began after arrival: it confirms the snapshot for those who come soon after.
      std::int64_t checked = snapshot->checked_at_.load();
      while (checked < arrival && !snapshot->checked_at_.compare_exchange_weak(checked, arrival)) {
      }
      *out = std::move(snapshot);
      return Status::OK();
    }
  }
  return Reload(arrival, out);
}

Status SnapshotFile::Reload(std::int64_t arrival, std::shared_ptr<const Snapshot>* out) {
  locking::MutexLock lock(load_mutex_);
  std::shared_ptr<const Snapshot> snapshot = current_.load();
  // A check that began after this caller arrived saw every change made before it came.
  if (snapshot != nullptr && snapshot->checked_at_.load() >= arrival) {
    *out = snapshot;
    return snapshot->status();
  }
  const std::int64_t started = SteadyNow();
  const std::int64_t started_on_file_clock = FileClockNow(path_);
  FileIdentity identity;
  // The file of a save still flushing its folder: the save's snapshot is not yet committed, and
  // the one before it still stands.
  if (committing_ && snapshot != nullptr && StatDataFile(path_, &identity).ok() &&
      identity == *committing_) {
    *out = snapshot;
    return snapshot->status();
  }
  // The same identity may hide an edit made too soon after the last look to change the file's
  // times; the bytes tell, compared where they lie. (A file written by hand in another layout is
  // read again instead.)
  if (snapshot != nullptr && snapshot->status().ok() &&
      DataFileHolds(path_, snapshot->identity_, [&](int fd, std::size_t size) {
        return FileHoldsDataFileText(*snapshot, fd, size);
      })) {
    snapshot->checked_at_ = started;
    if (OldEnoughToTrust(snapshot->identity_, started_on_file_clock)) snapshot->trusted_ = true;
    *out = snapshot;
    return Status::OK();
  }
  std::string content;
  Status read = ReadDataFile(path_, &identity, &content);

  std::shared_ptr<Snapshot> next;
  if (read.ok()) {
    // The records' texts are gathered in file order first; the snapshot lays them out again
    // in listing order.
    struct Place {
      std::size_t encoded_start, encoded_size, id_start, id_size;
      clock_time::Time listed_by;
    };
    std::string texts;
    std::string ids;
    std::vector<Place> places;
    // A missing file holds an empty list.
    if (identity.exists) {
      read = read_content_(
          content, [&](std::string_view encoded, std::string_view id, clock_time::Time listed_by) {
            places.push_back({texts.size(), encoded.size(), ids.size(), id.size(), listed_by});
            texts.append(encoded);
            ids.append(id);
          });
      if (!read.ok()) read = read.WithPrefix(path_ + ": ");
    }
    std::string().swap(content);
    if (read.ok()) {
      std::vector<Snapshot::Entry> entries;
      entries.reserve(places.size());
      for (const Place& p : places) {
        entries.push_back({std::string_view(texts).substr(p.encoded_start, p.encoded_size),
                           std::string_view(ids).substr(p.id_start, p.id_size), p.listed_by});
      }
      next = std::make_shared<Snapshot>(entries, latest_first_);
      if (SaveJournal* journal = journal_.load();
          journal != nullptr && snapshot != nullptr && snapshot->status().ok()) {
        if (std::vector<RecordChange> edits = Differences(*snapshot, *next); !edits.empty()) {
          journal->FileEdited(std::move(edits));
        }
      }
    }
  }
  // However it failed, the file did not read as data.
  if (!read.ok()) {
    read = Status::Corrupt(read.message());
    next = std::make_shared<Snapshot>(read);
  }
  next->identity_ = identity;
  next->checked_at_ = started;
  next->trusted_ = read.ok() && OldEnoughToTrust(identity, started_on_file_clock);
  current_.store(next);
  *out = std::move(next);
  return read;
}

Status SnapshotFile::Modify(const Change& change) {
  Waiter self;
  self.change = &change;
  self.context = CurrentChangeContext();
  if (self.context.group.empty()) self.context.group = ImportLogs::NewId();
  locking::MutexLock lock(queue_mutex_);
  queue_.push_back(&self);
  while (!self.done && queue_.front() != &self) self.wake.Wait(queue_mutex_);
  if (!self.done) {
    // First in the queue: this caller saves for everyone queued now.
    const std::vector<Waiter*> round(queue_.begin(), queue_.end());
    lock.Unlock();
    CommitRound(round);
    lock.Lock();
    for (Waiter* waiter : round) {
      queue_.pop_front();
      waiter->done = true;
      if (waiter != &self) waiter->wake.NotifyOne();
    }
    if (!queue_.empty()) {
      queue_.front()->wake.NotifyOne();
    } else {
      idle_.NotifyAll();
    }
  }
  return self.status;
}

void SnapshotFile::CommitRound(const std::vector<Waiter*>& round) {
  try {
    std::shared_ptr<const Snapshot> base;
    if (Status loaded = Current(&base); !loaded.ok()) {
      for (Waiter* waiter : round) waiter->status = loaded;
      return;
    }
    RecordEditor editor(base);
    SaveJournal* journal = journal_.load();
    std::unique_ptr<SaveJournal::Round> journal_round =
        journal != nullptr ? journal->Begin() : nullptr;
    bool changed = false;
    for (Waiter* waiter : round) {
      editor.Journal(journal_round.get(), &waiter->context);
      waiter->changed = (*waiter->change)(editor);
      changed = changed || waiter->changed;
    }
    editor.Journal(nullptr, nullptr);
    if (!changed) {
      if (journal_round != nullptr) journal_round->Finish(false);
      return;
    }
    std::unique_ptr<Snapshot> next = std::move(editor).Build(latest_first_);
    const auto save_started = std::chrono::steady_clock::now();
    const Status saved = Save(std::move(next), journal_round.get());
    metrics::Program().save_seconds.Observe(std::chrono::steady_clock::now() - save_started);
    if (journal_round != nullptr) journal_round->Finish(saved.ok());
    if (!saved.ok()) {
      for (Waiter* waiter : round) {
        if (waiter->changed) waiter->status = saved;
      }
    }
  } catch (const std::bad_alloc&) {
    // Nothing was saved: the file and the snapshot are as they were.
    for (Waiter* waiter : round) waiter->status = Status::IoError("out of memory");
  }
}

Status SnapshotFile::Save(std::unique_ptr<Snapshot> next, SaveJournal::Round* journal_round) {
  DataFileWriter file(path_);
  if (Status s = file.Open(); !s.ok()) return s;
  if (journal_round != nullptr) {
    if (Status s = journal_round->Seal(file.inode()); !s.ok()) return s;
  }
  Status written =
      WriteDataFileText(*next, [&](std::string_view piece) { return file.Append(piece); });
  if (!written.ok()) return written;
  if (Status s = file.Sync(); !s.ok()) return s;
  {
    // Readers that find the new file before it is known as this save's wait here for that
    // rather than read the file themselves.
    locking::MutexLock lock(load_mutex_);
    const std::int64_t started = SteadyNow();
    if (Status s = file.Commit(&next->identity_); !s.ok()) return s;
    next->checked_at_ = started;
    // Just written: its times cannot tell a hand edit made within the same tick.
    next->trusted_ = false;
    committing_ = next->identity_;
  }
  // Readers keep the snapshot before this one while the folder is flushed.
  Status synced = file.SyncFolder();
  locking::MutexLock lock(load_mutex_);
  committing_.reset();
  if (synced.ok()) current_.store(std::move(next));
  return synced;
}

}  // namespace storage
