#pragma once

// The machinery both stores share: a list of records kept as one JSON array in one file, read
// whole for every operation and written whole, crash-safe, for every change, under a
// reader/writer lock held from before the load to after the save.

#include <algorithm>
#include <mutex>
#include <numeric>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/clock/time.h"
#include "internal/json/json.h"
#include "internal/status/status.h"

namespace storage {

// Reads the file at path into *content. A file (or a folder on its path) that does not exist
// sets *exists to false and is no failure.
Status ReadDataFile(const std::string& path, bool* exists, std::string* content);

// DataFileWriter replaces a data file crash-safely: Open creates the folder with its parents
// (0755) and a temporary file beside the target, Append writes to it, and Commit flushes it,
// renames it over the target and flushes the folder. A new file gets 0644, an existing one keeps
// its permission bits, and a symbolic link is written through to its target. Until Commit
// succeeds the former content stays whole; an uncommitted temporary file is removed.
class DataFileWriter {
 public:
  explicit DataFileWriter(std::string path);
  ~DataFileWriter();
  DataFileWriter(const DataFileWriter&) = delete;
  DataFileWriter& operator=(const DataFileWriter&) = delete;

  Status Open();
  Status Append(std::string_view bytes);
  Status Commit();

 private:
  const std::string path_;
  std::string target_;
  std::string temp_path_;
  int fd_ = -1;
};

// A data file holds an array or null (an empty list); any other value fails the read.
Status CheckRecordArray(const json::Value& top, std::string_view list_type);

// The order, latest first, that this exchange procedure gives times: for each position i and
// each later position j in turn, the entries at i and j change places when the one now at i is
// strictly earlier than the one at j. Returns the original positions in that order. Distinct
// times simply end up sorted; among equal times the procedure's own order is worked out without
// running it (see the source), unless more than max_tie_groups times are shared, when the
// procedure itself runs.
std::vector<std::size_t> ExchangeOrder(const std::vector<clock_time::Time>& times,
                                       std::size_t max_tie_groups = 256);

// Reorders list latest first by key(record) in ExchangeOrder's order.
template <typename Record, typename KeyOf>
void OrderLatestFirst(std::vector<Record>& list, KeyOf key) {
  std::vector<clock_time::Time> times;
  times.reserve(list.size());
  for (const Record& record : list) times.push_back(key(record));
  std::vector<Record> ordered;
  ordered.reserve(list.size());
  for (std::size_t index : ExchangeOrder(times)) ordered.push_back(std::move(list[index]));
  list = std::move(ordered);
}

// Replaces each member whose change is present with the change's text.
using TextChange = std::pair<const std::optional<std::string>*, std::string*>;
inline void ApplyPresentTexts(std::initializer_list<TextChange> changes) {
  for (const auto& [given, member] : changes) {
    if (*given) *member = **given;
  }
}

// JsonFileStore holds the file path and the lock of one store. Traits supplies the record type,
// its decoder, its writer and the Go type names used in decoding failures.
template <typename Traits>
class JsonFileStore {
 public:
  using Record = typename Traits::Record;

  explicit JsonFileStore(std::string file_path) : filePath(std::move(file_path)) {}

  // Every record in file order. Call with the lock held. Records are decoded one by one as the
  // parser reads them, so the file's parsed form is never held whole.
  Status Load(std::vector<Record>* records) const {
    records->clear();
    bool exists = false;
    std::string content;
    if (Status s = ReadDataFile(filePath, &exists, &content); !s.ok() || !exists) return s;
    json::Value top;
    Status s = json::ParseWholeStreamingElements(content, &top, [&](const json::Value& element) {
      return Traits::Decode(element, &records->emplace_back());
    });
    if (s.ok()) s = CheckRecordArray(top, Traits::kListTypeName);
    if (!s.ok()) records->clear();
    return s;
  }

  // Writes the whole list in the data-file layout, a chunk at a time so that a large list is
  // never held twice in memory. Call with the lock held exclusively.
  Status Save(const std::vector<Record>& records) const {
    constexpr std::size_t kChunk = 1 << 20;
    DataFileWriter file(filePath);
    if (Status s = file.Open(); !s.ok()) return s;
    std::string text;
    text.reserve(kChunk + 4096);
    json::Writer writer(text, 2);
    writer.BeginArray();
    for (const Record& record : records) {
      Traits::Write(writer, record);
      if (text.size() >= kChunk) {
        if (Status s = file.Append(text); !s.ok()) return s;
        text.clear();
      }
    }
    writer.EndArray();
    if (Status s = file.Append(text); !s.ok()) return s;
    return file.Commit();
  }

  // Loads, lets change edit the list, and saves when change returns true; all under the
  // exclusive lock. change returns false to leave the file untouched. *load_failed (when given)
  // tells a failure to load from a failure to save.
  template <typename Change>
  Status Modify(Change change, bool* load_failed = nullptr) {
    std::unique_lock lock(mutex);
    std::vector<Record> records;
    Status loaded = Load(&records);
    if (load_failed != nullptr) *load_failed = !loaded.ok();
    if (!loaded.ok()) return loaded;
    if (!change(records)) return Status::OK();
    return Save(records);
  }

  // Loads under the shared lock.
  Status Read(std::vector<Record>* records) const {
    std::shared_lock lock(mutex);
    return Load(records);
  }

  // The first record whose ID equals id byte for byte, or nullptr.
  static Record* FindByID(std::vector<Record>& records, const std::string& id) {
    auto it =
        std::find_if(records.begin(), records.end(), [&](const Record& r) { return r.ID == id; });
    return it == records.end() ? nullptr : &*it;
  }

 private:
  const std::string filePath;
  mutable std::shared_mutex mutex;
};

}  // namespace storage
