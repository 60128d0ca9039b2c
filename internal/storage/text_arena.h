#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace storage {

// Asks the system to back the whole 2 MB pages inside bytes[0, size) with huge pages where it
// offers them (Linux's transparent huge pages on request), so that filling a large buffer costs
// one page fault per 2 MB instead of one per 4 KB. Changes nothing the program sees; any thread.
void AdviseHugePages(char* bytes, std::size_t size);
inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// TextArena keeps many short texts in a few large chunks, so that a text costs its bytes and not
// an allocation of its own. A text stays where it was put until it is released; a chunk is freed
// as soon as every text in it has been released, so that texts copied elsewhere one by one hand
// their memory back as the copy proceeds. A chunk holds 2 MB, or one longer text alone; the
// chunks after the first are on huge pages (see AdviseHugePages).
// Used by one thread at a time.
class TextArena {
 public:
  // A text in the arena and the chunk that holds it, by which it is released.
  struct Text {
    std::string_view view;
    std::uint32_t chunk = 0;
  };

  // The bytes of a chunk (a longer text gets a chunk of its own size).
  static constexpr std::size_t kChunkBytes = kHugePageBytes;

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
    struct Free {
      void operator()(char* bytes) const;
    };
    std::unique_ptr<char, Free> bytes;  // null once freed
    std::size_t capacity = 0;
    std::size_t used = 0;
    std::size_t texts = 0;  // added and not yet released
  };
  static constexpr std::size_t kNoChunk = SIZE_MAX;
  std::vector<Chunk> chunks_;
  std::size_t open_ = kNoChunk;  // the chunk texts are added to while it has room
};

}  // namespace storage
