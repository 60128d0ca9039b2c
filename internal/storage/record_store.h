#pragma once

// RecordStore keeps the records of one described record type (models/record_type.h) in one JSON
// file, an array of record objects in member order, listed latest CreatedAt first, with the file
// rules, snapshot, queue of saves, failures and thread safety of json_file_store.h: every
// operation sees the file as it is when it begins; a change returns once it is durable, and one
// whose save fails leaves the file as it was; every operation may be called from any thread at
// once, and all but TryCurrentRecords may wait.

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "internal/clock/time.h"
#include "internal/storage/json_file_store.h"
#include "internal/storage/snapshot.h"
#include "models/record_type.h"

namespace storage {

template <const auto& Type>
class RecordStore {
 public:
  using Record = typename std::remove_cvref_t<decltype(Type)>::Record;
  using Change = typename std::remove_cvref_t<decltype(Type)>::Change;

  // Touches no file until its first operation; now is the clock of creation times.
  explicit RecordStore(std::string file_path, clock_time::Clock now = clock_time::Now)
      : store_(std::move(file_path), true), now_(std::move(now)) {}

  Status CurrentRecords(std::shared_ptr<const Snapshot>* snapshot) {
    return store_.Current(snapshot);
  }
  bool TryCurrentRecords(std::shared_ptr<const Snapshot>* snapshot) {
    return store_.TryCurrent(snapshot);
  }
  SnapshotFile* File() { return &store_.file(); }
  // Gives *record a new identifier when it has none and the clock's time when its CreatedAt is
  // the zero time, and appends it.
  Status Create(Record* record) {
    JsonFileStore<Traits>::Complete(*record, now_);
    return store_.Append(*record);
  }
  // Applies the present members of change to the first record with that identifier; an unknown
  // identifier is no failure and writes nothing.
  Status Update(const std::string& id, const Change& change) {
    return store_.EditFirst(id, [&](Record& r) { models::ApplyChange(change, &r, Type.members); });
  }
  // Removes the first record with that identifier; an unknown one writes nothing.
  Status Delete(const std::string& id) { return store_.EraseFirst(id); }

 private:
  struct Traits {
    using Record = RecordStore::Record;
    static Status Decode(const json::Value& v, Record* r) {
      return models::DecodeMembers(v, r, Type.members);
    }
    static void Write(json::Writer& w, const Record& r) {
      models::WriteMembers(w, r, Type.members);
    }
    static const std::string& Id(const Record& r) { return r.ID; }
    static clock_time::Time ListedBy(const Record& r) { return r.CreatedAt; }
  };

  JsonFileStore<Traits> store_;
  const clock_time::Clock now_;
};

}  // namespace storage
