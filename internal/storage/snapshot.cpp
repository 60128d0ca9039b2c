/*
 * Lays a list of records out as one comma-separated text and one identifier text, with arrays that
 * map between listing order and file order and a hash table from identifier to file position. The
 * constructor builds all of this; later lookups slice the texts or probe the table. The data-file
 * text is made from the same slices, and comparing a file with a snapshot runs that writer with a
 * comparing receiver, so both follow one layout.
 */
#include "internal/storage/snapshot.h"

#include <bit>
#include <functional>
#include <numeric>

#include "internal/json/json.h"
#include "internal/storage/exchange_order.h"

namespace storage {
namespace {

std::size_t HashOf(std::string_view id) { return std::hash<std::string_view>()(id); }

}  // namespace

// The empty id_table_ makes Find return npos before it would compute a mask from size 0.
Snapshot::Snapshot(Status failure) : status_(std::move(failure)), starts_{0}, id_starts_{0} {}

Snapshot::Snapshot(const std::vector<Entry>& entries, bool latest_first,
                   const std::function<void(std::size_t)>& copied) {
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
  std::size_t text_size = 0;
  std::size_t id_size = 0;
  for (const Entry& entry : entries) {
    text_size += entry.encoded.size() + 1;
    id_size += entry.id.size();
  }
  // The identifiers first, so that each entry is done with once its record text is copied.
  id_text_.reserve(id_size);
  id_starts_.reserve(n + 1);
  for (const Entry& entry : entries) {
    id_starts_.push_back(id_text_.size());
    id_text_.append(entry.id);
  }
  id_starts_.push_back(id_text_.size());

  text_.reserve(text_size);
  starts_.reserve(n + 1);
  for (std::size_t k = 0; k < n; ++k) {
    // Inverts listed_: with listed_ {2, 0, 1}, position_ becomes {1, 2, 0}.
    position_[listed_[k]] = static_cast<std::uint32_t>(k);
    starts_.push_back(text_.size());
    text_.append(entries[listed_[k]].encoded);
    text_.push_back(',');
    if (copied) copied(listed_[k]);
  }
  // One past the last separator, so that record k always spans starts_[k] to starts_[k+1] - 1.
  starts_.push_back(text_.size());

  // A table at most half full; the first record of an identifier keeps its slot.
  id_table_.assign(std::bit_ceil(std::max<std::size_t>(2 * n, 16)), 0);
  // The size is a power of two, so the mask wraps a slot: 20 records give 64 slots and mask 63.
  const std::size_t mask = id_table_.size() - 1;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string_view id = Id(i);
    // Linear probing ends because at least half the slots stay free.
    for (std::size_t slot = HashOf(id) & mask;; slot = (slot + 1) & mask) {
      if (id_table_[slot] == 0) {
        id_table_[slot] = static_cast<std::uint32_t>(i + 1);
        break;
      }
      if (Id(id_table_[slot] - 1) == id) break;
    }
  }
}

std::string_view Snapshot::Listed(std::size_t begin, std::size_t end) const {
  if (begin >= end) return {};
  // Leaves out the comma after the last record: "{},{}," with starts_ 0, 3, 6 gives "{},{}" for
  // [0, 2).
  return std::string_view(text_).substr(starts_[begin], starts_[end] - starts_[begin] - 1);
}

std::string_view Snapshot::Encoded(std::size_t i) const {
  const std::size_t k = position_[i];
  return std::string_view(text_).substr(starts_[k], starts_[k + 1] - starts_[k] - 1);
}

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

Status WriteDataFileText(const Snapshot& snapshot,
                         const std::function<Status(std::string_view)>& emit) {
  constexpr std::size_t kPiece = 1 << 20;
  if (snapshot.size() == 0) return emit("[]");
  std::string text = "[\n";
  // The extra 64 KiB makes room for the record that carries a piece past kPiece.
  text.reserve(kPiece + (1 << 16));
  for (std::size_t i = 0; i < snapshot.size(); ++i) {
    text.append("  ");
    json::AppendIndented(text, snapshot.Encoded(i), 2, 1);
    text.append(i + 1 < snapshot.size() ? ",\n" : "\n");
    if (text.size() >= kPiece) {
      if (Status s = emit(text); !s.ok()) return s;
      text.clear();
    }
  }
  text.push_back(']');
  return emit(text);
}

bool HoldsDataFileText(const Snapshot& snapshot, std::string_view content) {
  std::size_t offset = 0;
  Status same = WriteDataFileText(snapshot, [&](std::string_view piece) {
    // offset grows only by matched pieces, so it never passes the end of content, where substr
    // would throw.
    if (content.substr(offset, piece.size()) != piece) return Status::Invalid("differs");
    offset += piece.size();
    return Status::OK();
  });
  // Content with extra bytes at its end matches every piece; the length alone tells it apart.
  return same.ok() && offset == content.size();
}

}  // namespace storage
