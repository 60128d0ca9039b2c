#pragma once

// ListIndex: the members of one snapshot's records laid out by column, for answering what a
// list screen asks (search, filters, time ranges, order, distinct values) without decoding a
// record per request. An index is made once per snapshot and never changes: from the records'
// stored JSON, or from the index of an earlier snapshot of the same records, reading only the
// records that differ. Its orders are made on first use, once each, or carried over from that
// earlier index. Any thread may use an index at once. It holds no reference to the snapshot it
// was made from, only to the blocks of that snapshot's record texts (which the snapshots of the
// same store mostly share), so that a later index can tell which records stayed the same.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/status/status.h"
#include "internal/storage/snapshot.h"

namespace listing {

enum class Kind { kText, kTime, kFlag };

// One member of a record type as the index keeps it: its JSON key and kind, and for a text,
// whether a search without a choice of members looks in it (the texts a person enters).
struct Column {
  std::string key;
  Kind kind = Kind::kText;
  bool searched = true;
};

// A time as an instant: seconds and nanoseconds since 1970 (zero, the zero time, for none).
struct Instant {
  std::int64_t seconds = 0;
  std::int32_t nanoseconds = 0;
  auto operator<=>(const Instant&) const = default;
};

class ListIndex {
 public:
  // Reads every record of snapshot, in listing order, on up to eight threads of its own. Fails
  // when a record's stored JSON is not an object or a member has another kind than its column
  // says (which a store never writes), and when the texts of one column reach 4 GiB.
  static Status Build(const storage::Snapshot& snapshot, std::vector<Column> columns,
                      std::shared_ptr<const ListIndex>* out);
  // The index of snapshot with previous's columns, as Build makes it, made from previous (the
  // index of another snapshot of the same records, older or newer): the records whose stored
  // text is byte for byte one of previous's take their members from it, and only the others are
  // read. The orders previous has made are carried over (the records that changed or moved taken
  // out, the others merged in) unless many records changed; the rest are made on first use.
  // previous is only read, and may be in use by other threads meanwhile; while Derive runs both
  // indexes are held, about twice one index's memory. Threads and failures as Build.
  static Status Derive(const ListIndex& previous, const storage::Snapshot& snapshot,
                       std::shared_ptr<const ListIndex>* out);

  std::size_t size() const { return size_; }
  const std::vector<Column>& columns() const { return columns_; }
  // The column of key, or -1.
  int ColumnOf(std::string_view key) const;

  // The member of column c (a text column) of listing position k.
  std::string_view Text(int c, std::size_t k) const;
  // Column c's texts, each followed by a NUL, with ASCII letters in lower case: what a search
  // looks in, and where each listing position's text starts in it (size() + 1 starts; a
  // column's texts are under 4 GiB, or the index is not made).
  std::string_view SearchText(int c) const;
  const std::vector<std::uint32_t>& Starts(int c) const { return data_[c].starts; }
  Instant Time(int c, std::size_t k) const { return data_[c].times[k]; }
  bool Flag(int c, std::size_t k) const { return data_[c].flags[k] != 0; }

  // Listing positions in ascending order of column c (texts in Chinese collation by pinyin,
  // digits by their numeric value; times by instant; false before true), equal values in
  // listing order; and the rank of each listing position in that order (equal values share a
  // rank). Made on first use, or carried over by Derive.
  struct Order {
    std::vector<std::uint32_t> positions;
    std::vector<std::uint32_t> rank;
  };
  const Order& OrderOf(int c) const;

 private:
  struct ColumnData {
    std::string text;     // texts, each followed by a NUL
    std::string lowered;  // text with ASCII letters lowered, when some text holds a capital
    std::vector<std::uint32_t> starts;
    std::vector<Instant> times;
    std::vector<char> flags;
    mutable std::once_flag ordered;
    // Set once order is made; an index derived from this one reads order only then.
    mutable std::atomic<bool> order_made{false};
    mutable Order order;
  };
  struct Reading;

  ListIndex() = default;
  // The index of snapshot, from previous where records match (previous may be null).
  static Status Make(const storage::Snapshot& snapshot, std::vector<Column> columns,
                     const ListIndex* previous, std::shared_ptr<const ListIndex>* out);
  // Column c's order from previous's, with the listing positions of the records previous does
  // not hold in the same order (inserted); previous_to_new maps the others. False when carrying
  // over would cost more than making the order anew.
  bool CarryOrder(int c, const ListIndex& previous,
                  const std::vector<std::uint32_t>& previous_to_new,
                  std::vector<std::uint32_t> inserted, Order* order) const;

  std::size_t size_ = 0;
  std::vector<Column> columns_;
  std::unique_ptr<ColumnData[]> data_;
  // The blocks of the snapshot's record texts, and each listing position's text in them.
  std::vector<storage::Snapshot::Block> blocks_;
  std::vector<std::string_view> records_;
};

// Texts in Chinese collation by pinyin, digits by numeric value: the order of every text the
// index sorts, for callers that sort a few texts of their own (distinct values). Fails only when
// ICU has no collator, and then orders by bytes. One thread at a time may use a collator.
class TextCollator {
 public:
  TextCollator();
  ~TextCollator();
  TextCollator(const TextCollator&) = delete;
  TextCollator& operator=(const TextCollator&) = delete;
  // The sort key of text: keys compare by bytes as the texts collate.
  std::string Key(std::string_view text) const;
  // Appends the key of text to keys.
  void AppendKey(std::string_view text, std::string* keys) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace listing
