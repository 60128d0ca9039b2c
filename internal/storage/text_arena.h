#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace storage {

// TextArena keeps many short texts in a few large chunks, so that a text costs its bytes and not
// an allocation of its own. A text stays where it was put until it is released; a chunk is freed
// as soon as every text in it has been released, so that texts copied elsewhere one by one hand
// their memory back as the copy proceeds. A chunk holds a megabyte, or one longer text alone.
// Used by one thread at a time.
class TextArena {
 public:
  // A text in the arena and the chunk that holds it, by which it is released.
  struct Text {
    std::string_view view;
    std::uint32_t chunk = 0;
  };

  TextArena() = default;
  TextArena(TextArena&&) = default;
  TextArena& operator=(TextArena&&) = default;

  // A copy of text followed by more, as one text in the arena.
  Text Add(std::string_view text, std::string_view more = {});
  // Gives up a text of the chunk; each text added is released at most once.
  void Release(std::uint32_t chunk);
  // Takes every chunk of other with the texts in it, which stay where they are: a text of other
  // is released here once its chunk number is raised by the number returned.
  std::uint32_t Absorb(TextArena&& other);

  // The chunks not yet freed, for tests.
  std::size_t live_chunks() const;

 private:
  struct Chunk {
    std::unique_ptr<char[]> bytes;  // null once freed
    std::size_t capacity = 0;
    std::size_t used = 0;
    std::size_t texts = 0;  // added and not yet released
  };
  static constexpr std::size_t kNoChunk = SIZE_MAX;
  std::vector<Chunk> chunks_;
  std::size_t open_ = kNoChunk;  // the chunk texts are added to while it has room
};

}  // namespace storage
