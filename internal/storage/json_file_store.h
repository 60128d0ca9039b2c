#pragma once

// The machinery both stores share: a list of records kept as one JSON array in one file, served
// from an in-memory snapshot that is always true to the file, and changed through one queue that
// writes the file crash-safely, several changes to one save.
//
// Reads. Before every operation the file's identity is compared with the snapshot's; the file is
// read and parsed again only when it differs, so a change made to the file by hand takes effect
// at the next operation, and a file that has become broken, missing or unreadable fails (or reads
// as empty) exactly as a fresh read would. Identities are not trusted alone while the file's last
// change is too recent to show in its times (see OldEnoughToTrust): meanwhile every read compares
// the file's content with the snapshot's. The one exception is TryCurrent, which makes no call to
// the file system at all, so that a thread that must not wait never waits for a slow disk: it
// answers with a trusted snapshot that a look at the file confirmed in the last 2 ms, so it may
// miss a hand edit made within those 2 ms.
//
// Readers never wait for a save in progress: until a save's file and folder are flushed they get
// the snapshot before it, and then the save's own.
//
// Changes. Each change is queued; the first change in the queue applies every change queued
// behind it, in arrival order, to the current snapshot and writes the result in one save. Every
// caller returns once the save holding its change is durable, with that save's outcome; a failed
// save fails every change in it and leaves the file and the snapshot as they were. A change that
// arrives during a save waits for the next one.
//
// Thread safety: every member may be called from any thread at once.

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "internal/clock/time.h"
#include "internal/json/json.h"
#include "internal/locking/mutex.h"
#include "internal/status/status.h"
#include "internal/storage/change_journal.h"
#include "internal/storage/data_file.h"
#include "internal/storage/exchange_order.h"
#include "internal/storage/record_batch.h"
#include "internal/storage/snapshot.h"

namespace storage {

// A new record identifier: 32 lowercase hex digits of 16 secure random bytes laid out as a
// version-4 UUID.
std::string GenerateUUID();

// UUIDSource makes identifiers as GenerateUUID does, drawing the secure random bytes of many at
// once, so that making one costs far less than a call to the random source. Used by one thread.
class UUIDSource {
 public:
  std::string Next();

 private:
  static constexpr std::size_t kBatch = 256;  // identifiers per draw
  unsigned char bytes_[16 * kBatch];
  std::size_t used_ = kBatch;  // identifiers taken of the current draw
};

// RecordEditor is the list of records that one round of changes edits: it starts as a snapshot's
// list, holds every record as compact JSON, and makes the next snapshot. Used by one thread.
class RecordEditor {
 public:
  explicit RecordEditor(std::shared_ptr<const Snapshot> base);

  std::size_t size() const { return items_.size(); }
  std::string_view Encoded(std::size_t i) const { return items_[i].encoded; }
  std::string_view Id(std::size_t i) const { return items_[i].id; }
  // The position of the first record whose identifier is id byte for byte, or Snapshot::npos.
  std::size_t Find(std::string_view id) const;

  void Append(std::string_view encoded, std::string_view id, clock_time::Time listed_by);
  // Appends the records the batch has not dropped, in its order, taking their texts.
  void Append(RecordBatch&& batch);
  void Replace(std::size_t i, std::string_view encoded, std::string_view id,
               clock_time::Time listed_by);
  void Erase(std::size_t i);
  // Erases the records at positions, given in increasing order, in one pass.
  void EraseAll(const std::vector<std::size_t>& positions);

  // The next snapshot. The editor's own texts are freed as the snapshot copies them, so that
  // they and their copy are not held whole at once; the editor is spent.
  std::unique_ptr<Snapshot> Build(bool latest_first) &&;

  // From now on every record appended, replaced or erased is told to round (when not null) as
  // changed under context; both outlive the editor's use of them.
  void Journal(SaveJournal::Round* round, const ChangeContext* context) {
    round_ = round;
    context_ = context;
  }

 private:
  struct Item {
    std::string_view encoded;
    std::string_view id;
    clock_time::Time listed_by;
    std::uint32_t chunk = 0;                   // of owned_ that holds both texts, when owned
    bool owned = false;                        // the texts are in owned_, not in the base
    std::size_t base_listed = Snapshot::npos;  // the base's listing position of a base record
  };
  Item Own(std::string_view encoded, std::string_view id, clock_time::Time listed_by);
  void Free(const Item& item);
  void Tell(std::string_view id, std::string_view before, std::string_view after) {
    if (round_ != nullptr) round_->Add(*context_, id, before, after);
  }

  std::shared_ptr<const Snapshot> base_;
  std::vector<Item> items_;
  TextArena owned_;         // the texts of new and changed records
  bool reordered_ = false;  // whether positions still match the base's
  SaveJournal::Round* round_ = nullptr;
  const ChangeContext* context_ = nullptr;
};

// SnapshotFile is the part of a store that knows no record type: the snapshot, its freshness and
// the queue of changes. The store's own parts come as functions.
class SnapshotFile {
 public:
  // Reads a file's content: hands each record's compact JSON, identifier and listing time to add
  // in file order, or fails as the file's reader does. The failure is given on with the file's
  // path before it: "./data/customers.json: line 3, column 14: expected a string for
  // customerName".
  using AddRecord = std::function<void(std::string_view encoded, std::string_view id,
                                       clock_time::Time listed_by)>;
  using ReadContent = std::function<Status(std::string_view content, const AddRecord& add)>;
  // One change: edits the list and returns whether it changed anything (false writes nothing).
  using Change = std::function<bool(RecordEditor&)>;

  SnapshotFile(std::string path, bool latest_first, ReadContent read_content);
  // Waits for a save in progress to end.
  ~SnapshotFile();

  const std::string& path() const { return path_; }

  // From now on every save hands its changes to journal, and every read that finds changes no
  // save made tells it of them (see change_journal.h); journal outlives the file. Called before
  // the first change.
  void SetJournal(SaveJournal* journal) { journal_ = journal; }

  // A record's text as the file's reader takes it: its compact JSON, identifier and listing
  // time; fails as reading a file holding it alone would.
  Status ReadRecord(std::string_view text, std::string* encoded, std::string* id,
                    clock_time::Time* listed_by) const;

  // The snapshot that holds what the file holds now, or the failure to read it: Corrupt, with
  // the reader's message, whether the file could not be read or its content does not parse.
  Status Current(std::shared_ptr<const Snapshot>* out);
  // As Current, without a lock or a call to the file system: true with the snapshot when its
  // file is known unchanged by its identity alone and a look at it confirmed that in the last
  // 2 ms, else false (Current then looks, reads or confirms it).
  bool TryCurrent(std::shared_ptr<const Snapshot>* out) const;

  // Queues change and waits until the save that holds it is durable (see the file comment). A
  // failure to read the file fails the change without applying it, as Current fails (Corrupt);
  // a failure to save is an IoError.
  Status Modify(const Change& change);

 private:
  struct Waiter;
  Status Reload(std::int64_t arrival, std::shared_ptr<const Snapshot>* out) EXCLUDES(load_mutex_);
  void CommitRound(const std::vector<Waiter*>& round) EXCLUDES(queue_mutex_);
  Status Save(std::unique_ptr<Snapshot> next, SaveJournal::Round* journal_round)
      EXCLUDES(load_mutex_);

  const std::string path_;
  const bool latest_first_;
  const ReadContent read_content_;
  std::atomic<SaveJournal*> journal_{nullptr};

  // Guards current_ and serialises reading the file, confirming it, and replacing it by a save.
  locking::Mutex load_mutex_;
  // Stored with load_mutex_ held, and also read without it.
  std::atomic<std::shared_ptr<const Snapshot>> current_;
  // The identity of the file a save has put in place and is flushing the folder of.
  std::optional<FileIdentity> committing_ GUARDED_BY(load_mutex_);

  locking::Mutex queue_mutex_;
  // The front is saving; the others wait for the next round.
  std::deque<Waiter*> queue_ GUARDED_BY(queue_mutex_);
  locking::CondVar idle_;
};

// JsonFileStore is one store of records of one type, on SnapshotFile. Traits supplies the record
// type, its decoder from a data-file element, its compact writer, its identifier and the time it
// is listed by. Records have the members ID and
// CreatedAt.
template <typename Traits>
class JsonFileStore {
 public:
  using Record = typename Traits::Record;

  // The list a change edits, seen as records.
  class Records {
   public:
    explicit Records(RecordEditor& editor) : editor_(editor) {}
    std::size_t size() const { return editor_.size(); }
    std::size_t Find(std::string_view id) const { return editor_.Find(id); }
    std::string_view Encoded(std::size_t i) const { return editor_.Encoded(i); }
    std::string_view Id(std::size_t i) const { return editor_.Id(i); }
    Status Get(std::size_t i, Record* record) const { return Decode(Encoded(i), record); }
    void Append(const Record& record) {
      editor_.Append(Encode(record), Traits::Id(record), Traits::ListedBy(record));
    }
    void Append(RecordBatch&& batch) { editor_.Append(std::move(batch)); }
    void Replace(std::size_t i, const Record& record) {
      editor_.Replace(i, Encode(record), Traits::Id(record), Traits::ListedBy(record));
    }
    void Erase(std::size_t i) { editor_.Erase(i); }
    void EraseAll(const std::vector<std::size_t>& positions) { editor_.EraseAll(positions); }

   private:
    RecordEditor& editor_;
  };

  // Records are listed latest first by Traits::ListedBy when latest_first, else in file order.
  JsonFileStore(std::string file_path, bool latest_first)
      : file_(std::move(file_path), latest_first, ReadContent) {}

  Status Current(std::shared_ptr<const Snapshot>* out) { return file_.Current(out); }
  bool TryCurrent(std::shared_ptr<const Snapshot>* out) const { return file_.TryCurrent(out); }
  SnapshotFile& file() { return file_; }

  // Applies change (bool(Records&), true when it changed something) through the queue; fails
  // as SnapshotFile::Modify does.
  template <typename Change>
  Status Modify(Change change) {
    return file_.Modify([&](RecordEditor& editor) {
      Records records(editor);
      return change(records);
    });
  }

  // Gives a new record what it lacks: a new identifier when its ID is empty, and now's time when
  // its CreatedAt is the zero time.
  static void Complete(Record& record, const clock_time::Clock& now) {
    if (record.ID.empty()) record.ID = GenerateUUID();
    if (record.CreatedAt.IsZero()) record.CreatedAt = now();
  }

  // Appends record, completed (see Complete). On success *assigned_id (when given) holds its
  // identifier.
  Status Create(Record record, const clock_time::Clock& now, std::string* assigned_id) {
    Complete(record, now);
    Status s = Append(record);
    if (s.ok() && assigned_id != nullptr) *assigned_id = record.ID;
    return s;
  }

  // Appends record at the end of the file order.
  Status Append(const Record& record) {
    return Modify([&](Records& records) {
      records.Append(record);
      return true;
    });
  }

  // Removes the first record with identifier id; an unknown identifier writes nothing.
  Status EraseFirst(std::string_view id) {
    return Modify([&](Records& records) {
      const std::size_t found = records.Find(id);
      if (found == Snapshot::npos) return false;
      records.Erase(found);
      return true;
    });
  }

  // Lets edit (void(Record&), or bool(Record&) that gives false to leave the record as it is)
  // change the first record with identifier id and saves it; an unknown identifier, or an edit
  // that declines, writes nothing.
  template <typename Edit>
  Status EditFirst(std::string_view id, Edit edit) {
    Status decoded;
    Status s = Modify([&](Records& records) {
      const std::size_t found = records.Find(id);
      if (found == Snapshot::npos) return false;
      Record record;
      if (decoded = records.Get(found, &record); !decoded.ok()) return false;
      if constexpr (std::is_same_v<decltype(edit(record)), bool>) {
        if (!edit(record)) return false;
      } else {
        edit(record);
      }
      records.Replace(found, record);
      return true;
    });
    return s.ok() ? decoded : s;
  }

  // Lets edit change the first record of each identifier in ids and saves them all in one
  // change; *edited counts the records changed. Identifiers no record has are skipped, and when
  // none is known nothing is written.
  template <typename Edit>
  Status EditEach(const std::vector<std::string>& ids, Edit edit, std::size_t* edited) {
    Status decoded;
    *edited = 0;
    Status s = Modify([&](Records& records) {
      *edited = 0;
      for (const std::string& id : ids) {
        const std::size_t found = records.Find(id);
        if (found == Snapshot::npos) continue;
        Record record;
        if (decoded = records.Get(found, &record); !decoded.ok()) return false;
        edit(record);
        records.Replace(found, record);
        ++*edited;
      }
      return *edited > 0;
    });
    return s.ok() ? decoded : s;
  }

  // Every record of the current snapshot, decoded: in listing order, or in file order.
  Status ReadAll(std::vector<Record>* records, bool listing_order) {
    records->clear();
    std::shared_ptr<const Snapshot> snapshot;
    if (Status s = Current(&snapshot); !s.ok()) return s;
    records->resize(snapshot->size());
    for (std::size_t k = 0; k < snapshot->size(); ++k) {
      const std::size_t i = listing_order ? snapshot->FilePositionOfListed(k) : k;
      if (Status s = Decode(snapshot->Encoded(i), &(*records)[k]); !s.ok()) return s;
    }
    return Status::OK();
  }

  // The first record with identifier id, decoded, or std::nullopt.
  Status FindByID(std::string_view id, std::optional<Record>* record) {
    record->reset();
    std::shared_ptr<const Snapshot> snapshot;
    if (Status s = Current(&snapshot); !s.ok()) return s;
    const std::size_t i = snapshot->Find(id);
    if (i == Snapshot::npos) return Status::OK();
    return Decode(snapshot->Encoded(i), &record->emplace());
  }

  // A record from its compact JSON, as a snapshot or an editor holds it.
  static Status Decode(std::string_view encoded, Record* record) {
    json::Value value;
    if (Status s = json::ParseWhole(encoded, &value); !s.ok()) return s;
    return Traits::Decode(value, record);
  }

  static std::string Encode(const Record& record) {
    std::string text;
    json::Writer writer(text);
    Traits::Write(writer, record);
    return text;
  }

 private:
  // A data file holds an array of records, or null for none.
  static Status ReadContent(std::string_view content, const SnapshotFile::AddRecord& add) {
    Record record;
    std::string encoded;
    return json::ParseWholeArray(content, [&](const json::Value& element) {
      record = Record();
      if (Status decoded = Traits::Decode(element, &record); !decoded.ok()) return decoded;
      encoded.clear();
      json::Writer writer(encoded);
      Traits::Write(writer, record);
      add(encoded, Traits::Id(record), Traits::ListedBy(record));
      return Status::OK();
    });
  }

  SnapshotFile file_;
};

// A snapshot of records listed in the order given.
template <typename Traits>
std::shared_ptr<const Snapshot> MakeSnapshot(const std::vector<typename Traits::Record>& records) {
  std::vector<std::string> texts;
  texts.reserve(records.size());
  std::vector<Snapshot::Entry> entries;
  entries.reserve(records.size());
  for (const auto& record : records) {
    texts.push_back(JsonFileStore<Traits>::Encode(record));
    entries.push_back({texts.back(), Traits::Id(record), Traits::ListedBy(record)});
  }
  return std::make_shared<Snapshot>(entries, false);
}

}  // namespace storage
