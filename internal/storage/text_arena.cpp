#include "internal/storage/text_arena.h"

#include <algorithm>
#include <cstring>

namespace storage {
namespace {

// A megabyte is at the allocator's mapping threshold (the server's start-up sets it), so a freed
// chunk goes straight back to the system.
constexpr std::size_t kChunkBytes = std::size_t{1} << 20;

}  // namespace

TextArena::Text TextArena::Add(std::string_view text, std::string_view more) {
  const std::size_t size = text.size() + more.size();
  if (open_ == kNoChunk || chunks_[open_].capacity - chunks_[open_].used < size) {
    Chunk chunk;
    chunk.capacity = std::max(kChunkBytes, size);
    chunk.bytes = std::make_unique_for_overwrite<char[]>(chunk.capacity);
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
