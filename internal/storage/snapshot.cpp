#include "internal/storage/snapshot.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <functional>
#include <numeric>
#include <system_error>
#include <thread>

#include "internal/json/json.h"
#include "internal/locking/mutex.h"
#include "internal/storage/exchange_order.h"

namespace storage {
namespace {

std::size_t HashOf(std::string_view id) { return std::hash<std::string_view>()(id); }

// Records are copied into blocks of about this size.
constexpr std::size_t kBlockBytes = 1 << 20;
// A block of a base snapshot is shared when it holds at least this much, of which at least half
// is still used; smaller or mostly unused ones are copied, so that blocks neither shrink to a
// few records each nor keep much text alive that no record uses.
constexpr std::size_t kSharedBlockMin = 64 << 10;

}  // namespace

std::uint64_t Snapshot::NextSerial() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

Snapshot::Snapshot(Status failure) : status_(std::move(failure)), id_starts_{0} {}

Snapshot::Snapshot(const std::vector<Entry>& entries, bool latest_first,
                   const std::function<void(std::size_t)>& copied, const Snapshot* base) {
  const std::size_t n = entries.size();
  listed_by_.reserve(n);
  for (const Entry& entry : entries) listed_by_.push_back(entry.listed_by);
  if (latest_first) {
    const std::vector<std::size_t> order = ExchangeOrder(listed_by_);
    listed_.assign(order.begin(), order.end());
  } else {
    listed_.resize(n);
    std::iota(listed_.begin(), listed_.end(), 0);
  }
  position_.resize(n);
  std::size_t id_size = 0;
  for (const Entry& entry : entries) id_size += entry.id.size();
  // The identifiers first, so that each entry is done with once its record text is placed.
  id_text_.reserve(id_size);
  id_starts_.reserve(n + 1);
  for (const Entry& entry : entries) {
    id_starts_.push_back(id_text_.size());
    id_text_.append(entry.id);
  }
  id_starts_.push_back(id_text_.size());

  // The base's blocks that are shared, by their number here once taken (kNoBlock until then).
  constexpr std::uint32_t kNoBlock = UINT32_MAX;
  constexpr std::uint32_t kCopied = UINT32_MAX - 1;
  std::vector<std::uint32_t> shared;
  if (base != nullptr) {
    std::vector<std::size_t> used(base->blocks_.size(), 0);
    for (const Entry& entry : entries) {
      if (entry.base_listed != npos)
        used[base->block_of_[entry.base_listed]] += entry.encoded.size() + 1;
    }
    shared.resize(used.size());
    for (std::size_t b = 0; b < used.size(); ++b) {
      const bool share = used[b] >= kSharedBlockMin && 2 * used[b] >= base->blocks_[b]->size();
      shared[b] = share ? kNoBlock : kCopied;
    }
  }

  const auto is_shared = [&](const Entry& entry) {
    return entry.base_listed != npos && base != nullptr &&
           shared[base->block_of_[entry.base_listed]] != kCopied;
  };
  std::size_t copies_left = 0;
  for (const Entry& entry : entries) {
    if (!is_shared(entry)) copies_left += entry.encoded.size() + 1;
  }

  records_.resize(n);
  block_of_.resize(n);
  std::string open;  // the block being filled with copies
  std::vector<std::pair<std::size_t, std::size_t>> open_records;  // listing position, offset
  const auto close_open = [&] {
    if (open_records.empty()) return;
    const std::uint32_t number = static_cast<std::uint32_t>(blocks_.size());
    Block block = std::make_shared<const std::string>(std::move(open));
    for (std::size_t r = 0; r < open_records.size(); ++r) {
      const auto [k, offset] = open_records[r];
      const std::size_t end =
          r + 1 < open_records.size() ? open_records[r + 1].second : block->size();
      records_[k] = std::string_view(*block).substr(offset, end - offset - 1);
      block_of_[k] = number;
    }
    blocks_.push_back(std::move(block));
    open = std::string();
    open_records.clear();
  };
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = listed_[k];
    position_[i] = static_cast<std::uint32_t>(k);
    const Entry& entry = entries[i];
    if (is_shared(entry)) {
      std::uint32_t* from = &shared[base->block_of_[entry.base_listed]];
      if (*from == kNoBlock) {
        *from = static_cast<std::uint32_t>(blocks_.size());
        blocks_.push_back(base->blocks_[base->block_of_[entry.base_listed]]);
      }
      records_[k] = entry.encoded;
      block_of_[k] = *from;
    } else {
      if (open.empty()) open.reserve(std::min(kBlockBytes, copies_left));
      open_records.emplace_back(k, open.size());
      open.append(entry.encoded);
      open.push_back(',');
      copies_left -= entry.encoded.size() + 1;
      if (open.size() >= kBlockBytes) close_open();
    }
    if (copied) copied(i);
  }
  close_open();

  // A table at most half full; the first record of an identifier keeps its slot.
  id_table_.assign(std::bit_ceil(std::max<std::size_t>(2 * n, 16)), 0);
  const std::size_t mask = id_table_.size() - 1;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string_view id = Id(i);
    for (std::size_t slot = HashOf(id) & mask;; slot = (slot + 1) & mask) {
      if (id_table_[slot] == 0) {
        id_table_[slot] = static_cast<std::uint32_t>(i + 1);
        break;
      }
      if (Id(id_table_[slot] - 1) == id) break;
    }
  }
}

std::string_view Snapshot::Encoded(std::size_t i) const { return records_[position_[i]]; }

std::string_view Snapshot::Id(std::size_t i) const {
  return std::string_view(id_text_).substr(id_starts_[i], id_starts_[i + 1] - id_starts_[i]);
}

std::size_t Snapshot::Find(std::string_view id) const {
  if (id_table_.empty()) return npos;
  const std::size_t mask = id_table_.size() - 1;
  for (std::size_t slot = HashOf(id) & mask; id_table_[slot] != 0; slot = (slot + 1) & mask) {
    if (Id(id_table_[slot] - 1) == id) return id_table_[slot] - 1;
  }
  return npos;
}

namespace {

// Record i's text in the data file: on a line of its own, indented, a comma after all but the
// last (its line break goes before the next).
void AppendRecordText(std::string& text, const Snapshot& snapshot, std::size_t i) {
  text.append("\n  ");
  json::AppendIndented(text, snapshot.Encoded(i), 2, 1);
  if (i + 1 < snapshot.size()) text.push_back(',');
}

constexpr std::size_t kPiece = 1 << 20;

// Bytes [offset, offset + length) of a text being compared: in buffer when they had to be read,
// fewer at its end or when they cannot be read.
using ReadBytes =
    std::function<std::string_view(std::size_t offset, std::size_t length, std::string& buffer)>;

// Whether the length bytes of read from offset on are, byte for byte, the text of records
// [begin, end).
bool HoldsRecordsText(const Snapshot& snapshot, std::size_t begin, std::size_t end,
                      std::size_t offset, std::size_t length, const ReadBytes& read) {
  std::string text;
  std::string buffer;
  text.reserve(kPiece + (1 << 16));
  std::size_t at = 0;
  for (std::size_t i = begin; i < end; ++i) {
    AppendRecordText(text, snapshot, i);
    if (text.size() >= kPiece || i + 1 == end) {
      if (at + text.size() > length || read(offset + at, text.size(), buffer) != text) {
        return false;
      }
      at += text.size();
      text.clear();
    }
  }
  return at == length;
}

// Whether the size bytes of read are, byte for byte, the text WriteDataFileText gives.
bool HoldsText(const Snapshot& snapshot, std::size_t size, std::size_t bytes_per_thread,
               const ReadBytes& read) {
  const std::size_t n = snapshot.size();
  std::string buffer;
  if (n == 0) return size == 2 && read(0, 2, buffer) == "[]";
  if (size < 7 || read(0, 5, buffer) != "[\n  {" || read(size - 2, 2, buffer) != "\n]") {
    return false;
  }
  // The records' texts, each starting with the line break before its line: [1, 1 + length).
  const std::size_t length = size - 3;
  // A large file is compared on several threads at once, each over one stretch. A record's line
  // starts with "  {" and no other line of the text does (nested values lie deeper, strings hold
  // no line break), so each stretch starts at the first record beginning in its part of the
  // text, and the records counted in the parts before tell which record that is. Whatever the
  // text holds, the stretches pass only when together they are the whole text.
  const std::size_t parts = std::min<std::size_t>(
      {std::max(2u, std::thread::hardware_concurrency()), 8, length / bytes_per_thread + 1});
  if (parts == 1) return HoldsRecordsText(snapshot, 0, n, 1, length, read);
  constexpr std::string_view kRecordStart = "\n  {";
  std::vector<std::size_t> first(parts, std::string_view::npos);  // in each part
  std::vector<std::size_t> count(parts, 0);
  const auto run = [&](const auto& work) {
    std::vector<std::thread> workers;
    for (std::size_t t = 1; t < parts; ++t) workers.emplace_back(work, t);
    work(0);
    for (std::thread& worker : workers) worker.join();
  };
  run([&](std::size_t t) {
    const std::size_t begin = length / parts * t;
    const std::size_t end = t + 1 < parts ? length / parts * (t + 1) : length;
    std::string bytes;
    // Pieces overlap by a start's length less one, so that a start across two is seen once.
    for (std::size_t piece = begin; piece < end; piece += kPiece) {
      const std::string_view seen =
          read(1 + piece, std::min(kPiece + kRecordStart.size() - 1, length - piece), bytes);
      for (std::size_t at = seen.find(kRecordStart);
           at != std::string_view::npos && at < kPiece && piece + at < end;
           at = seen.find(kRecordStart, at + 1)) {
        if (count[t]++ == 0) first[t] = piece + at;
      }
    }
  });
  std::vector<std::size_t> starts;   // of the stretches, in records
  std::vector<std::size_t> offsets;  // and in the records' texts
  std::size_t counted = 0;
  for (std::size_t t = 0; t < parts; ++t) {
    if (count[t] == 0) continue;
    starts.push_back(counted);
    offsets.push_back(first[t]);
    counted += count[t];
  }
  if (counted != n || offsets.front() != 0) return false;
  starts.push_back(n);
  offsets.push_back(length);
  std::vector<char> held(starts.size() - 1, 0);
  run([&](std::size_t t) {
    if (t + 1 >= starts.size()) return;
    held[t] = HoldsRecordsText(snapshot, starts[t], starts[t + 1], 1 + offsets[t],
                               offsets[t + 1] - offsets[t], read);
  });
  return std::all_of(held.begin(), held.end(), [](char same) { return same != 0; });
}

}  // namespace

namespace {

// The data-file text of records [begin, end) into text, with the array's opening before the
// first record and its closing after the last.
void RenderStretch(const Snapshot& snapshot, std::size_t begin, std::size_t end,
                   std::string& text) {
  text.clear();
  if (begin == 0) text.push_back('[');
  for (std::size_t i = begin; i < end; ++i) AppendRecordText(text, snapshot, i);
  if (end == snapshot.size()) text.append("\n]");
}

// The stretches the records are rendered in, as the first record of each and then the number of
// records: consecutive records of about stretch_bytes of compact text together.
std::vector<std::size_t> StretchStarts(const Snapshot& snapshot, std::size_t stretch_bytes) {
  std::vector<std::size_t> starts = {0};
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < snapshot.size(); ++i) {
    if (bytes >= stretch_bytes) {
      starts.push_back(i);
      bytes = 0;
    }
    bytes += snapshot.Encoded(i).size();
  }
  starts.push_back(snapshot.size());
  return starts;
}

// Renders stretches on worker threads into a ring of buffers, two per worker, while the caller
// takes them in order. A buffer belongs to the worker that claimed its stretch until it is
// marked rendered, then to the caller until it is marked taken; the marks pass under mutex_.
class StretchRenderer {
 public:
  StretchRenderer(const Snapshot& snapshot, std::vector<std::size_t> starts, unsigned workers)
      : snapshot_(snapshot), starts_(std::move(starts)), buffers_(2 * std::max(workers, 1u)) {
    rendered_.assign(buffers_.size(), kNone);
    try {
      for (unsigned t = 0; t < workers; ++t) workers_.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {
      // Fewer threads than asked for: those started (or the caller alone) render the rest.
    }
  }
  ~StretchRenderer() {
    {
      locking::MutexLock lock(mutex_);
      stopped_ = true;
    }
    changed_.NotifyAll();
    for (std::thread& worker : workers_) worker.join();
  }
  StretchRenderer(const StretchRenderer&) = delete;
  StretchRenderer& operator=(const StretchRenderer&) = delete;

  std::size_t stretches() const { return starts_.size() - 1; }

  // *text is the text of stretch s, the one after the stretch taken last, until Taken(s).
  Status Take(std::size_t s, std::string_view* text) {
    std::string& buffer = buffers_[s % buffers_.size()].text;
    if (workers_.empty()) {
      RenderStretch(snapshot_, starts_[s], starts_[s + 1], buffer);
    } else {
      locking::MutexLock lock(mutex_);
      while (rendered_[s % buffers_.size()] != s && failure_.ok()) changed_.Wait(mutex_);
      if (!failure_.ok()) return failure_;
    }
    *text = buffer;
    return Status::OK();
  }
  // Frees stretch s's buffer for a later stretch.
  void Taken(std::size_t s) {
    if (workers_.empty()) return;
    {
      locking::MutexLock lock(mutex_);
      taken_ = s + 1;
    }
    changed_.NotifyAll();
  }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  // A buffer on a cache line of its own: a string's length changes with every byte appended,
  // and threads appending to strings that share a line would take it from each other each time.
  struct alignas(64) Buffer {
    std::string text;
  };

  void Work() {
    locking::MutexLock lock(mutex_);
    while (!stopped_ && failure_.ok() && next_ < stretches()) {
      const std::size_t s = next_++;
      // The buffer is free once the stretch before it in the ring was taken.
      while (!stopped_ && s >= taken_ + buffers_.size()) changed_.Wait(mutex_);
      if (stopped_) break;
      lock.Unlock();
      Status rendered = Status::OK();
      try {
        RenderStretch(snapshot_, starts_[s], starts_[s + 1], buffers_[s % buffers_.size()].text);
      } catch (const std::bad_alloc&) {
        rendered = Status::IoError("out of memory");
      }
      lock.Lock();
      if (rendered.ok()) {
        rendered_[s % buffers_.size()] = s;
      } else if (failure_.ok()) {
        failure_ = rendered;
      }
      changed_.NotifyAll();
    }
  }

  const Snapshot& snapshot_;
  const std::vector<std::size_t> starts_;
  std::vector<Buffer> buffers_;
  std::vector<std::thread> workers_;
  locking::Mutex mutex_;
  locking::CondVar changed_;
  std::vector<std::size_t> rendered_ GUARDED_BY(mutex_);  // buffer -> stretch it holds
  std::size_t next_ GUARDED_BY(mutex_) = 0;               // the next stretch to claim
  std::size_t taken_ GUARDED_BY(mutex_) = 0;              // stretches the caller is done with
  bool stopped_ GUARDED_BY(mutex_) = false;
  Status failure_ GUARDED_BY(mutex_);
};

}  // namespace

unsigned DataFileTextThreads() { return std::clamp(std::thread::hardware_concurrency(), 1u, 8u); }

Status WriteDataFileText(const Snapshot& snapshot,
                         const std::function<Status(std::string_view)>& emit,
                         const DataFileTextOptions& options) {
  if (snapshot.size() == 0) return emit("[]");
  std::vector<std::size_t> starts =
      StretchStarts(snapshot, std::max<std::size_t>(options.stretch_bytes, 1));
  // With several threads the caller emits while the others render.
  const unsigned threads = std::min(options.threads, 8u);
  const unsigned workers =
      threads > 1 && starts.size() > 2 ? std::min<std::size_t>(threads - 1, starts.size() - 1) : 0;
  StretchRenderer renderer(snapshot, std::move(starts), workers);
  for (std::size_t s = 0; s < renderer.stretches(); ++s) {
    std::string_view text;
    if (Status rendered = renderer.Take(s, &text); !rendered.ok()) return rendered;
    if (Status emitted = emit(text); !emitted.ok()) return emitted;
    renderer.Taken(s);
  }
  return Status::OK();
}

bool FileHoldsDataFileText(const Snapshot& snapshot, int fd, std::size_t size,
                           std::size_t bytes_per_thread) {
  return HoldsText(snapshot, size, bytes_per_thread,
                   [fd](std::size_t offset, std::size_t length, std::string& buffer) {
                     buffer.resize(length);
                     std::size_t got = 0;
                     while (got < length) {
                       const ssize_t read = ::pread(fd, buffer.data() + got, length - got,
                                                    static_cast<off_t>(offset + got));
                       if (read < 0 && errno == EINTR) continue;
                       if (read <= 0) break;
                       got += static_cast<std::size_t>(read);
                     }
                     return std::string_view(buffer).substr(0, got);
                   });
}

}  // namespace storage
