#include "internal/storage/text_arena.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace storage {

void AdviseHugePages(char* bytes, std::size_t size) {
  const auto begin = reinterpret_cast<std::uintptr_t>(bytes);
  const std::uintptr_t first = (begin + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
  const std::uintptr_t last = (begin + size) / kHugePageBytes * kHugePageBytes;
  // Advice only: a system without huge pages refuses it, and nothing changes.
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

void TextArena::Chunk::Free::operator()(char* bytes) const { std::free(bytes); }

TextArena::Text TextArena::Add(std::string_view text, std::string_view more) {
  const std::size_t size = text.size() + more.size();
  if (open_ == kNoChunk || chunks_[open_].capacity - chunks_[open_].used < size) {
    Chunk chunk;
    chunk.capacity = std::max(kChunkBytes, size);
    // Whole huge pages, aligned to them, and above the allocator's mapping threshold (the
    // server's start-up sets a megabyte), so that a freed chunk goes straight back to the system.
    chunk.capacity = (chunk.capacity + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
    chunk.bytes.reset(static_cast<char*>(std::aligned_alloc(kHugePageBytes, chunk.capacity)));
    if (chunk.bytes == nullptr) throw std::bad_alloc();
    // An arena that holds a few records (one change) stays on small pages; one that grows past
    // a chunk (an import, a snapshot's changes) fills the others on huge ones.
    if (!chunks_.empty()) AdviseHugePages(chunk.bytes.get(), chunk.capacity);
    open_ = chunks_.size();
    chunks_.push_back(std::move(chunk));
  }
  Chunk& chunk = chunks_[open_];
  char* place = chunk.bytes.get() + chunk.used;
  if (!text.empty()) std::memcpy(place, text.data(), text.size());
  if (!more.empty()) std::memcpy(place + text.size(), more.data(), more.size());
  chunk.used += size;
  ++chunk.texts;
  return Text{std::string_view(place, size), static_cast<std::uint32_t>(open_)};
}

void TextArena::Release(std::uint32_t chunk_number) {
  Chunk& chunk = chunks_[chunk_number];
  if (--chunk.texts > 0) return;
  chunk.bytes.reset();
  // A freed chunk takes no more texts.
  if (chunk_number == open_) open_ = kNoChunk;
}

std::uint32_t TextArena::Absorb(TextArena&& other) {
  const auto offset = static_cast<std::uint32_t>(chunks_.size());
  for (Chunk& chunk : other.chunks_) chunks_.push_back(std::move(chunk));
  other.chunks_.clear();
  other.open_ = kNoChunk;
  // Texts are still added to this arena's own open chunk, or to a new one.
  return offset;
}

std::size_t TextArena::live_chunks() const {
  return static_cast<std::size_t>(std::count_if(
      chunks_.begin(), chunks_.end(), [](const Chunk& chunk) { return chunk.bytes != nullptr; }));
}

}  // namespace storage
