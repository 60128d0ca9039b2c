#include "internal/storage/text_arena.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace storage {
namespace {

// A chunk of texts of 1 KiB, and one more, fill two chunks.
std::vector<TextArena::Text> FillTwoChunks(TextArena& arena, char letter) {
  std::vector<TextArena::Text> texts;
  const std::string text(1024, letter);
  for (std::size_t i = 0; i <= TextArena::kChunkBytes / 1024; ++i) texts.push_back(arena.Add(text));
  return texts;
}

TEST(TextArenaTest, AChunkIsFreedOnceEveryTextInItIsReleased) {
  TextArena arena;
  std::vector<TextArena::Text> texts = FillTwoChunks(arena, 'a');
  EXPECT_EQ(arena.live_chunks(), 2u);
  EXPECT_EQ(texts.front().chunk, 0u);
  EXPECT_EQ(texts.back().chunk, 1u);
  // Released from the last, as a copy in reverse order would: the second chunk goes first.
  arena.Release(texts.back().chunk);
  EXPECT_EQ(arena.live_chunks(), 1u);
  for (std::size_t i = 1; i < texts.size() - 1; ++i) arena.Release(texts[i].chunk);
  EXPECT_EQ(arena.live_chunks(), 1u);
  EXPECT_EQ(texts.front().view, std::string(1024, 'a'));
  arena.Release(texts.front().chunk);
  EXPECT_EQ(arena.live_chunks(), 0u);
  // A freed chunk takes nothing more; a new text gets a chunk of its own.
  const TextArena::Text later = arena.Add("later");
  EXPECT_EQ(later.chunk, 2u);
  EXPECT_EQ(later.view, "later");
}

TEST(TextArenaTest, TextsKeepTheirPlaceAndContent) {
  TextArena arena;
  const std::string long_text(3 << 20, 'x');
  const TextArena::Text empty = arena.Add("");
  const TextArena::Text small = arena.Add("small");
  const TextArena::Text alone = arena.Add(long_text);
  const TextArena::Text after = arena.Add("af", "ter");
  EXPECT_EQ(empty.view, "");
  EXPECT_EQ(small.view, "small");
  EXPECT_EQ(alone.view, long_text);
  EXPECT_EQ(after.view, "after");
  EXPECT_EQ(small.chunk, empty.chunk);
  EXPECT_NE(alone.chunk, small.chunk);
  arena.Release(alone.chunk);
  EXPECT_EQ(arena.live_chunks(), 2u);
}

TEST(TextArenaTest, AbsorbedChunksAreReleasedUnderTheirNewNumbers) {
  TextArena arena;
  const TextArena::Text own = arena.Add("own");
  TextArena other;
  std::vector<TextArena::Text> texts = FillTwoChunks(other, 'b');
  const std::uint32_t offset = arena.Absorb(std::move(other));
  EXPECT_EQ(offset, 1u);
  EXPECT_EQ(arena.live_chunks(), 3u);
  // Texts added later go to the arena's own chunk, not to an absorbed one.
  EXPECT_EQ(arena.Add("next").chunk, own.chunk);
  for (const TextArena::Text& text : texts) {
    EXPECT_EQ(text.view, std::string(1024, 'b'));
    arena.Release(text.chunk + offset);
  }
  EXPECT_EQ(arena.live_chunks(), 1u);
  EXPECT_EQ(own.view, "own");
}

}  // namespace
}  // namespace storage
