#pragma once

// Snapshot: one store's records as they stood at one moment, immutable once made and shared by
// every request that reads them; the store replaces its snapshot, it never changes one. Each
// record is held once, in its compact JSON form (the form of API replies), laid out in listing
// order and separated by commas, so that any run of the listing is one piece of text and a
// reply is mostly a copy of stored bytes. What a record needs beyond that (its identifier and
// the time it is listed by) is kept beside it; anything else is decoded from the text on demand.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/clock/time.h"
#include "internal/status/status.h"
#include "internal/storage/data_file.h"

namespace storage {

class Snapshot {
 public:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  // A record as a snapshot is made from: its compact JSON, its identifier and its listing time.
  // The texts are copied when the snapshot is made.
  struct Entry {
    std::string_view encoded;
    std::string_view id;
    clock_time::Time listed_by;
  };

  // A snapshot of entries in file order, listed latest first by listed_by (in the exchange
  // order) when latest_first, else in file order. copied, when given, hears the file position of
  // each entry once neither of its texts is needed any more, so that their owner may free them
  // while the rest are copied.
  Snapshot(const std::vector<Entry>& entries, bool latest_first,
           const std::function<void(std::size_t)>& copied = nullptr);
  // The snapshot of a file that could not be read: no records, and failure as its outcome.
  explicit Snapshot(Status failure);
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  // The outcome of reading the file this snapshot stands for.
  const Status& status() const { return status_; }
  std::size_t size() const { return listed_by_.size(); }

  // Records [begin, end) of the listing, each as compact JSON, separated by commas.
  std::string_view Listed(std::size_t begin, std::size_t end) const;
  // The file position of listing position k.
  std::size_t FilePositionOfListed(std::size_t k) const { return listed_[k]; }
  // The compact JSON, identifier and listing time of the record at file position i.
  std::string_view Encoded(std::size_t i) const;
  std::string_view Id(std::size_t i) const;
  const clock_time::Time& ListedBy(std::size_t i) const { return listed_by_[i]; }
  // The file position of the first record whose identifier is id byte for byte, or npos.
  std::size_t Find(std::string_view id) const;

  // What the snapshot knows of the file it was read from or written to, set by the store that
  // made it before the snapshot is shared. checked_at_ and trusted_ change later, as the store
  // confirms that the file is still the same.
  FileIdentity identity_;
  // When the latest confirmation that the file still holds this content began (a steady
  // clock's nanoseconds): every change made to the file before then is known to be in it.
  mutable std::atomic<std::int64_t> checked_at_{0};
  // Whether the identity alone now tells whether the file changed (see OldEnoughToTrust).
  mutable std::atomic<bool> trusted_{false};

 private:
  Status status_;
  std::string text_;                     // the listing, records separated by commas
  std::vector<std::size_t> starts_;      // listing position -> start of its text
  std::vector<std::uint32_t> listed_;    // listing position -> file position
  std::vector<std::uint32_t> position_;  // file position -> listing position
  std::string id_text_;                  // every identifier, in file order
  std::vector<std::size_t> id_starts_;   // file position -> start of its identifier; one more
  std::vector<clock_time::Time> listed_by_;
  std::vector<std::uint32_t> id_table_;  // open addressing: file position + 1, 0 when free
};

// Hands the data-file text of the snapshot's records, in file order, to emit in pieces of about
// a megabyte: the array laid out with two blanks per level, as the store writes it ("[]" when
// empty). Stops at emit's first failure and returns it.
Status WriteDataFileText(const Snapshot& snapshot,
                         const std::function<Status(std::string_view)>& emit);

// Whether content is, byte for byte, the text WriteDataFileText gives for the snapshot.
bool HoldsDataFileText(const Snapshot& snapshot, std::string_view content);

}  // namespace storage
