#pragma once

// Snapshot: one store's records as they stood at one moment, immutable once made and shared by
// every request that reads them; the store replaces its snapshot, it never changes one. Each
// record is held once, in its compact JSON form (the form of API replies), followed by a comma,
// in blocks of about a megabyte laid out in listing order, so that a run of the listing is a few
// pieces of text and a reply is mostly stored bytes sent as they lie. A block never changes and
// is shared: a snapshot made from another takes over the blocks it still mostly uses, and a reply
// holds only the blocks it sends, so that replies still being sent from older snapshots cost
// little more than the bytes the snapshots do not share. What a record needs beyond its text
// (its identifier and the time it is listed by) is kept beside it; anything else is decoded from
// the text on demand.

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
  // The texts are copied when the snapshot is made, unless the record text is base's own at
  // listing position base_listed (see the constructor).
  struct Entry {
    std::string_view encoded;
    std::string_view id;
    clock_time::Time listed_by;
    std::size_t base_listed = npos;
  };

  // A snapshot of entries in file order, listed latest first by listed_by (in the exchange
  // order) when latest_first, else in file order. copied, when given, hears the file position of
  // each entry once neither of its texts is needed any more, so that their owner may free them
  // while the rest are copied. base, when given, is the snapshot that entries with a base_listed
  // position come from: its blocks that are large and still mostly used are shared rather than
  // copied.
  Snapshot(const std::vector<Entry>& entries, bool latest_first,
           const std::function<void(std::size_t)>& copied = nullptr,
           const Snapshot* base = nullptr);
  // The snapshot of a file that could not be read: no records, and failure as its outcome.
  explicit Snapshot(Status failure);
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  // The outcome of reading the file this snapshot stands for.
  const Status& status() const { return status_; }
  std::size_t size() const { return listed_by_.size(); }
  // A number that no other snapshot made by this process has, so that a reply made from this
  // snapshot can name what it was made from (a validator).
  std::uint64_t serial() const { return serial_; }

  // A block of record texts, which stays valid while it is held.
  using Block = std::shared_ptr<const std::string>;
  // Records [begin, end) of the listing, each as compact JSON, separated by commas: handed to
  // piece (void(const Block& block, std::string_view text)) in order, in runs that lie together
  // in one block. The text of a run stays valid while its block is held, snapshot or not.
  template <typename Piece>
  void ForEachListedRun(std::size_t begin, std::size_t end, Piece&& piece) const {
    for (std::size_t k = begin; k < end;) {
      std::size_t last = k;
      while (last + 1 < end && block_of_[last + 1] == block_of_[k] &&
             records_[last].data() + records_[last].size() + 1 == records_[last + 1].data()) {
        ++last;
      }
      // A run that another follows takes the comma after its last record.
      const char* stop = records_[last].data() + records_[last].size() + (last + 1 < end);
      piece(blocks_[block_of_[k]],
            std::string_view(records_[k].data(),
                             static_cast<std::size_t>(stop - records_[k].data())));
      k = last + 1;
    }
  }
  // The file position of listing position k, and the listing position of file position i.
  std::size_t FilePositionOfListed(std::size_t k) const { return listed_[k]; }
  std::size_t ListedPositionOf(std::size_t i) const { return position_[i]; }
  // The blocks the snapshot holds, for tests.
  std::size_t blocks() const { return blocks_.size(); }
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
  static std::uint64_t NextSerial();

  const std::uint64_t serial_ = NextSerial();
  Status status_;
  std::vector<Block> blocks_;
  std::vector<std::string_view> records_;  // listing position -> its text, in a block
  std::vector<std::uint32_t> block_of_;    // listing position -> the block of its text
  std::vector<std::uint32_t> listed_;      // listing position -> file position
  std::vector<std::uint32_t> position_;    // file position -> listing position
  std::string id_text_;                    // every identifier, in file order
  std::vector<std::size_t> id_starts_;     // file position -> start of its identifier; one more
  std::vector<clock_time::Time> listed_by_;
  std::vector<std::uint32_t> id_table_;  // open addressing: file position + 1, 0 when free
};

// The threads WriteDataFileText renders on unless told otherwise: as many as the hardware has,
// at most 8.
unsigned DataFileTextThreads();

// How WriteDataFileText renders: records of about stretch_bytes of compact JSON together, each
// stretch a piece, on threads threads at once (at most 8).
struct DataFileTextOptions {
  std::size_t stretch_bytes = 1 << 20;
  unsigned threads = DataFileTextThreads();
};

// Hands the data-file text of the snapshot's records, in file order, to emit in pieces of about
// a megabyte: the array laid out with two blanks per level, as the store writes it ("[]" when
// empty). With more than one thread the calling thread emits while the others render the pieces
// that follow, at most two pieces ahead per thread. Stops at emit's first failure and returns
// it: nothing after it is emitted. emit is called on the calling thread only.
Status WriteDataFileText(const Snapshot& snapshot,
                         const std::function<Status(std::string_view)>& emit,
                         const DataFileTextOptions& options = {});

// Whether the size bytes of the file open as fd are, byte for byte, the text WriteDataFileText
// gives for the snapshot: read where they lie (pread), never all in memory at once, and for a
// large file by several threads at once, a thread for each bytes_per_thread bytes (at most 8,
// and at least 2 beyond that size). Bytes that cannot be read differ.
bool FileHoldsDataFileText(const Snapshot& snapshot, int fd, std::size_t size,
                           std::size_t bytes_per_thread = 16 << 20);

}  // namespace storage
