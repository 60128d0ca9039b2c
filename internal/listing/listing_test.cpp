#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/listing/index.h"
#include "internal/listing/query.h"
#include "internal/listing/text_search.h"

namespace listing {
namespace {

// Records of a small type: a name, a kind, a time and a flag, listed in file order.
class ListingTest : public testing::Test {
 protected:
  void SetUp() override {
    const std::vector<std::string> records = {
        R"({"id":"1","name":"张伟","kind":"A","at":"2024-05-01T08:00:00+08:00","done":false})",
        R"({"id":"2","name":"阿里巴巴","kind":"B","at":"2024-05-02T08:00:00Z","done":true})",
        R"({"id":"3","name":"北京 Item 10","kind":"A","at":"2024-05-03T08:00:00Z","done":false})",
        R"({"id":"4","name":"北京 item 9","kind":"","at":"2024-05-01T00:00:00Z","done":true})",
        R"({"id":"5","name":"Zed \"quoted\"","kind":"A","done":false})",
    };
    std::vector<storage::Snapshot::Entry> entries;
    for (const std::string& text : records) entries.push_back({text, "", {}});
    snapshot_ = std::make_unique<storage::Snapshot>(entries, false);
    ASSERT_TRUE(ListIndex::Build(*snapshot_,
                                 {{"id", Kind::kText, false},
                                  {"name", Kind::kText},
                                  {"kind", Kind::kText},
                                  {"at", Kind::kTime},
                                  {"done", Kind::kFlag}},
                                 &index_)
                    .ok());
  }

  // The identifiers the query text selects from start on, and the total in front.
  std::string Ids(std::string_view raw_query, std::uint64_t start = 0, std::uint64_t count = 100) {
    ListQuery query;
    Status parsed = ParseListQuery(raw_query, &query);
    if (!parsed.ok()) return "parse: " + parsed.message();
    Selection selection;
    Status selected = Select(*index_, query, start, count, &selection);
    if (!selected.ok()) return "select: " + selected.message();
    std::string ids = std::to_string(selection.total) + ":";
    for (std::uint32_t k : selection.positions) ids += std::string(index_->Text(0, k));
    return ids;
  }

  std::unique_ptr<storage::Snapshot> snapshot_;
  std::shared_ptr<const ListIndex> index_;
};

TEST_F(ListingTest, SelectsByQuery) {
  struct Case {
    std::string_view query;
    std::string_view ids;
  };
  const Case cases[] = {
      {"", "5:12345"},
      {"page=2&pageSize=1", "5:12345"},
      {"q=item", "2:34"},
      {"q=ITEM+10", "1:3"},
      {"q=%E5%8C%97%E4%BA%AC", "2:34"},
      {"q=quoted", "1:5"},
      {"q=item&in=kind", "0:"},
      {"q=3", "0:"},
      {"q=3&in=id", "1:3"},
      {"q=a&in=kind", "3:135"},
      {"f.kind=A", "3:135"},
      {"f.kind=A&f.kind=B", "4:1235"},
      {"f.kind=", "1:4"},
      {"f.done=true", "2:24"},
      {"from.at=2024-05-01T00:00:00Z&to.at=2024-05-02T08:00:00Z", "2:14"},
      {"from.at=2024-05-02T08:00:00Z", "2:23"},
      // Pinyin: a(阿) b(北) z(张), digits by value, then Latin after Han in the zh order.
      {"sort=name", "5:24315"},
      {"sort=-name", "5:51342"},
      // 1 and 4 are the same instant at other offsets: listing order between them.
      {"sort=at", "5:51423"},
      {"sort=-kind", "5:21354"},
      {"sort=done", "5:13524"},
      {"f.kind=A&sort=-at&q=e", "2:35"},
      {"sort=nothing", "select: unknown member nothing"},
      {"q=x&in=at", "select: at is not a text"},
      {"from.name=2024-01-01T00:00:00Z", "select: name is not a time"},
      {"to.at=yesterday", "parse: to.at is not an RFC 3339 time"},
  };
  for (const Case& c : cases) EXPECT_EQ(Ids(c.query), c.ids) << c.query;
}

TEST_F(ListingTest, PagesTheSelection) {
  EXPECT_EQ(Ids("sort=name", 1, 2), "5:43");
  EXPECT_EQ(Ids("sort=-name", 4, 2), "5:2");
  EXPECT_EQ(Ids("sort=name", 5, 2), "5:");
  EXPECT_EQ(Ids("f.kind=A", 0, 0), "3:");
}

TEST(ListQueryTest, EmptyOnlyWithoutListParameters) {
  for (const std::string_view text : {"", "page=3&pageSize=20", "q=", "q=+++", "other=1"}) {
    ListQuery query;
    ASSERT_TRUE(ParseListQuery(text, &query).ok());
    EXPECT_TRUE(query.empty()) << text;
  }
  for (const std::string_view text :
       {"q=a", "sort=name", "f.kind=", "from.at=2024-01-01T00:00:00Z"}) {
    ListQuery query;
    ASSERT_TRUE(ParseListQuery(text, &query).ok());
    EXPECT_FALSE(query.empty()) << text;
  }
}

TEST(TextSearchTest, FindsWhereverTheWordLies) {
  // Lengths around the sixteen bytes compared at once, the word at every place.
  for (std::size_t length = 1; length < 40; ++length) {
    for (const std::string_view word : {"x", "xy", "xyz", "杭州", "abcdefghijklmnopq"}) {
      for (std::size_t at = 0; at + word.size() <= length; ++at) {
        std::string text(length, '.');
        text.replace(at, word.size(), word);
        EXPECT_EQ(FindText(text, word), at) << length << " " << word;
      }
      EXPECT_EQ(FindText(std::string(length, '.'), word), std::string_view::npos);
    }
  }
}

TEST(TextSearchTest, MarksHoldersOnceEachAndOnlyWanted) {
  // Texts: "ab", "", "xabx", "b", "ab" (each followed by NUL); the word never spans two.
  const std::string texts =
      std::string("ab") + '\0' + '\0' + "xabx" + '\0' + "b" + '\0' + "ab" + '\0';
  const std::vector<std::size_t> starts = {0, 3, 4, 9, 11, 14};
  std::vector<std::uint8_t> holders(5, 0);
  MarkHolders(texts, starts, "ab", {1, 1, 1, 1, 0}, holders);
  EXPECT_EQ(holders, (std::vector<std::uint8_t>{1, 0, 1, 0, 0}));
  std::vector<std::uint8_t> single(5, 0);
  MarkHolders(texts, starts, "b", {1, 1, 1, 1, 1}, single);
  EXPECT_EQ(single, (std::vector<std::uint8_t>{1, 0, 1, 1, 1}));
}

}  // namespace
}  // namespace listing
