#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <numeric>
#include <string>
#include <thread>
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

// An index derived from another snapshot's index against one built afresh, across edits. The
// records are padded, so that a snapshot made from another shares its blocks as a store's do.
class DeriveTest : public testing::Test {
 protected:
  static std::string Record(std::string_view id, std::string_view name, std::string_view kind,
                            std::string_view at, bool done) {
    return std::string(R"({"id":")") + std::string(id) + R"(","name":")" + std::string(name) +
           R"(","kind":")" + std::string(kind) + R"(","at":")" + std::string(at) + R"(","done":)" +
           (done ? "true" : "false") + R"(,"pad":")" + std::string(16 << 10, '.') + R"("})";
  }

  // A snapshot of texts in that order; with base, a text equal to one of base's is base's own,
  // as a store passes on the records a change leaves alone.
  static std::unique_ptr<storage::Snapshot> SnapshotOf(const std::vector<std::string>& texts,
                                                       const storage::Snapshot* base) {
    std::vector<storage::Snapshot::Entry> entries;
    std::vector<bool> taken(base != nullptr ? base->size() : 0);
    for (const std::string& text : texts) {
      storage::Snapshot::Entry entry{text, "", {}};
      for (std::size_t k = 0; k < taken.size(); ++k) {
        const std::string_view own = base->Encoded(base->FilePositionOfListed(k));
        if (!taken[k] && own == text) {
          taken[k] = true;
          entry.encoded = own;
          entry.base_listed = k;
          break;
        }
      }
      entries.push_back(entry);
    }
    return std::make_unique<storage::Snapshot>(entries, false, nullptr, base);
  }

  static std::shared_ptr<const ListIndex> Built(const storage::Snapshot& snapshot) {
    std::shared_ptr<const ListIndex> index;
    EXPECT_TRUE(ListIndex::Build(snapshot,
                                 {{"id", Kind::kText, false},
                                  {"name", Kind::kText},
                                  {"kind", Kind::kText},
                                  {"at", Kind::kTime},
                                  {"done", Kind::kFlag}},
                                 &index)
                    .ok());
    return index;
  }

  // Every member and every order of derived is what built holds.
  static void ExpectSame(const ListIndex& derived, const ListIndex& built) {
    ASSERT_EQ(derived.size(), built.size());
    for (int c = 0; c < static_cast<int>(built.columns().size()); ++c) {
      SCOPED_TRACE(built.columns()[c].key);
      for (std::size_t k = 0; k < built.size(); ++k) {
        switch (built.columns()[c].kind) {
          case Kind::kText:
            EXPECT_EQ(derived.Text(c, k), built.Text(c, k)) << k;
            break;
          case Kind::kTime:
            EXPECT_EQ(derived.Time(c, k), built.Time(c, k)) << k;
            break;
          case Kind::kFlag:
            EXPECT_EQ(derived.Flag(c, k), built.Flag(c, k)) << k;
            break;
        }
      }
      if (built.columns()[c].kind == Kind::kText) {
        EXPECT_EQ(derived.SearchText(c), built.SearchText(c));
        EXPECT_EQ(derived.Starts(c), built.Starts(c));
      }
      EXPECT_EQ(derived.OrderOf(c).positions, built.OrderOf(c).positions);
      EXPECT_EQ(derived.OrderOf(c).rank, built.OrderOf(c).rank);
    }
  }
};

TEST_F(DeriveTest, AnswersAsAnIndexBuiltAfresh) {
  const std::vector<std::string> before = {
      Record("1", "张伟", "A", "2024-05-01T08:00:00+08:00", false),
      Record("2", "阿里巴巴", "B", "2024-05-02T08:00:00Z", true),
      Record("3", "北京 item 10", "A", "2024-05-03T08:00:00Z", false),
      Record("4", "北京 item 9", "", "2024-05-01T00:00:00Z", true),
      Record("5", "成都", "A", "", false),
      Record("6", "北京 item 9", "C", "2024-05-01T00:00:00Z", true),
  };
  using Texts = std::vector<std::string>;
  struct Case {
    std::string_view edit;
    std::function<void(Texts&)> apply;
  };
  const Case cases[] = {
      {"none", [](Texts&) {}},
      {"a text",
       [](Texts& t) { t[2] = Record("3", "北京 item 11", "A", "2024-05-03T08:00:00Z", false); }},
      {"a time", [](Texts& t) { t[0] = Record("1", "张伟", "A", "2023-01-01T00:00:00Z", false); }},
      {"a flag",
       [](Texts& t) { t[1] = Record("2", "阿里巴巴", "B", "2024-05-02T08:00:00Z", false); }},
      {"a record added first",
       [](Texts& t) {
         t.insert(t.begin(), Record("7", "安徽", "A", "2025-01-01T00:00:00Z", true));
       }},
      {"a record added last",
       [](Texts& t) {
         t.push_back(Record("7", "北京 item 9", "C", "2024-05-01T00:00:00Z", true));
       }},
      {"a record deleted", [](Texts& t) { t.erase(t.begin() + 2); }},
      {"the first and last deleted",
       [](Texts& t) {
         t.erase(t.begin());
         t.pop_back();
       }},
      {"a record moved later",
       [](Texts& t) { std::rotate(t.begin(), t.begin() + 1, t.begin() + 4); }},
      {"a record moved first", [](Texts& t) { std::rotate(t.begin(), t.begin() + 5, t.end()); }},
      {"a value new to a sorted column",
       [](Texts& t) { t[4] = Record("5", "北京 item 9a", "D", "2024-05-02T08:00:00Z", true); }},
      {"a value that disappears",
       [](Texts& t) { t[1] = Record("2", "阿里巴巴", "A", "2024-05-02T08:00:00Z", true); }},
      {"a capital where none was",
       [](Texts& t) { t[0] = Record("1", "张伟 ABC", "A", "2024-05-01T08:00:00+08:00", false); }},
      {"every capital gone",
       [](Texts& t) { t[2] = Record("3", "北京 item 10", "a", "2024-05-03T08:00:00Z", false); }},
      {"a record like another", [](Texts& t) { t.insert(t.begin() + 3, t[5]); }},
      {"every record",
       [](Texts& t) {
         for (std::size_t k = 0; k < t.size(); ++k)
           t[k] = Record(std::to_string(k), "重庆", "A", "", true);
       }},
      {"every record gone", [](Texts& t) { t.clear(); }},
  };
  for (const bool shared : {true, false}) {
    for (const bool ordered : {true, false}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.edit) + (shared ? ", blocks shared" : ", copied") +
                     (ordered ? ", orders made before" : ""));
        const std::unique_ptr<storage::Snapshot> first = SnapshotOf(before, nullptr);
        const std::shared_ptr<const ListIndex> previous = Built(*first);
        if (ordered) {
          for (int k = 0; k < static_cast<int>(previous->columns().size()); ++k)
            previous->OrderOf(k);
        }
        Texts after = before;
        c.apply(after);
        const std::unique_ptr<storage::Snapshot> second =
            SnapshotOf(after, shared ? first.get() : nullptr);
        std::shared_ptr<const ListIndex> derived;
        ASSERT_TRUE(ListIndex::Derive(*previous, *second, &derived).ok());
        ExpectSame(*derived, *Built(*second));
        // And back: an older snapshot's index from the newer one.
        std::shared_ptr<const ListIndex> back;
        ASSERT_TRUE(ListIndex::Derive(*derived, *first, &back).ok());
        ExpectSame(*back, *previous);
      }
    }
  }
}

TEST_F(DeriveTest, DerivesFromAnIndexOthersAreOrdering) {
  // Orders made on previous by other threads while indexes are derived from it: each derived one
  // either carries an order over or makes it itself, and is right either way.
  std::vector<std::string> before;
  for (int i = 0; i < 3000; ++i) {
    before.push_back(Record(std::to_string(i), "名" + std::to_string(i % 97), i % 3 ? "A" : "B",
                            "2024-05-01T08:00:00Z", i % 2 == 0));
  }
  std::vector<std::string> after = before;
  after[10] = Record("10", "名新", "C", "2025-01-01T00:00:00Z", true);
  after.erase(after.begin() + 2000);
  const std::unique_ptr<storage::Snapshot> first = SnapshotOf(before, nullptr);
  const std::unique_ptr<storage::Snapshot> second = SnapshotOf(after, first.get());
  const std::shared_ptr<const ListIndex> built = Built(*second);
  for (int round = 0; round < 3; ++round) {
    const std::shared_ptr<const ListIndex> previous = Built(*first);
    std::vector<std::thread> orderers;
    for (int c = 0; c < static_cast<int>(previous->columns().size()); ++c) {
      orderers.emplace_back([&previous, c] { previous->OrderOf(c); });
    }
    std::vector<std::shared_ptr<const ListIndex>> derived(4);
    for (std::shared_ptr<const ListIndex>& index : derived) {
      ASSERT_TRUE(ListIndex::Derive(*previous, *second, &index).ok());
    }
    for (std::thread& orderer : orderers) orderer.join();
    for (const std::shared_ptr<const ListIndex>& index : derived) ExpectSame(*index, *built);
  }
}

TEST_F(DeriveTest, ReadsManyChangedRecordsInParts) {
  // More records than one part reads, every third one changed: runs of copies and reads
  // alternate across the parts' ends, and too many changed for orders to be carried over.
  std::vector<std::string> before;
  for (int i = 0; i < 60000; ++i) {
    before.push_back(R"({"id":")" + std::to_string(i) + R"(","name":"N)" + std::to_string(i % 977) +
                     R"(","done":)" + (i % 2 ? "true" : "false") + "}");
  }
  std::vector<std::string> after = before;
  for (std::size_t k = 0; k < after.size(); k += 3)
    after[k].insert(after[k].size() - 1, R"(,"kind":"x")");
  const std::unique_ptr<storage::Snapshot> first = SnapshotOf(before, nullptr);
  const std::unique_ptr<storage::Snapshot> second = SnapshotOf(after, nullptr);
  const std::shared_ptr<const ListIndex> previous = Built(*first);
  previous->OrderOf(1);
  std::shared_ptr<const ListIndex> derived;
  ASSERT_TRUE(ListIndex::Derive(*previous, *second, &derived).ok());
  ExpectSame(*derived, *Built(*second));
}

TEST_F(DeriveTest, FailsOnAChangedRecordThatDoesNotRead) {
  const std::unique_ptr<storage::Snapshot> first =
      SnapshotOf({Record("1", "a", "A", "", false)}, nullptr);
  const std::unique_ptr<storage::Snapshot> second =
      SnapshotOf({Record("1", "a", "A", "", false), R"({"id":"2","name":7})"}, first.get());
  std::shared_ptr<const ListIndex> derived;
  EXPECT_EQ(ListIndex::Derive(*Built(*first), *second, &derived).message(),
            "expected a string for name");
}

// The order of a text column against a plain sort of its texts by collation key (texts that
// collate alike by bytes, equal texts in listing order), for a few texts and for enough of them
// that the keys are made and sorted in parts on several threads.
TEST(TextOrderTest, SortsByCollationKeyThenBytesThenListing) {
  const std::vector<std::string> alike = {
      "",          "a",        "A",          "\uFF41",  // full-width a
      "e\u0301",   "\u00E9",   "E",          "item 9",       "item 10", "item 009", "Item 9",
      "item 9 ",   "9",        "10",         "张伟",         "张伟 2",  "阿里巴巴", "北京",
      "北京 Item", "Zed",      "\u03A9mega", "Straße",       "Strasse", "重庆",     "长沙",
      "中科 12",   "中科 012", "中科 1 2",   "\uFF11\uFF12",  // full-width 12
  };
  const TextCollator collator;
  for (const std::size_t count : {alike.size(), std::size_t{12000}}) {
    SCOPED_TRACE(std::to_string(count) + " records");
    std::vector<std::string> names;
    for (std::size_t i = 0; i < count; ++i) {
      // Every third a text of the table as it is, many times over; the others with a number.
      const std::string& base = alike[i % alike.size()];
      names.push_back(i < alike.size() || i % 3 == 0
                          ? base
                          : base + (i % 2 ? " " : "") + std::to_string(i / alike.size() % 700));
    }
    std::vector<std::string> texts;
    for (const std::string& name : names) texts.push_back(R"({"name":")" + name + R"("})");
    std::vector<storage::Snapshot::Entry> entries;
    for (const std::string& text : texts) entries.push_back({text, "", {}});
    const storage::Snapshot snapshot(entries, false);
    std::shared_ptr<const ListIndex> index;
    ASSERT_TRUE(ListIndex::Build(snapshot, {{"name", Kind::kText}}, &index).ok());

    std::vector<std::string> keys;
    for (const std::string& name : names) keys.push_back(collator.Key(name));
    std::vector<std::uint32_t> positions(count);
    std::iota(positions.begin(), positions.end(), 0);
    std::stable_sort(positions.begin(), positions.end(), [&](std::uint32_t a, std::uint32_t b) {
      return keys[a] != keys[b] ? keys[a] < keys[b] : names[a] < names[b];
    });
    std::vector<std::uint32_t> rank(count);
    for (std::size_t i = 0; i < count; ++i) {
      rank[positions[i]] =
          i == 0 ? 0 : rank[positions[i - 1]] + (names[positions[i]] != names[positions[i - 1]]);
    }
    const ListIndex::Order& order = index->OrderOf(0);
    EXPECT_EQ(order.positions, positions);
    EXPECT_EQ(order.rank, rank);
  }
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
  // Lengths around the sixteen and thirty-two bytes compared at once, the word at every place,
  // amid filler that matches none of it or all but its end (the same first character, and for
  // a Chinese word the same byte in the middle).
  for (std::size_t length = 1; length < 80; ++length) {
    for (const std::string_view word : {"x", "xy", "xyz", "杭州", "abcdefghijklmnopq"}) {
      const std::string_view lead = word.substr(0, word.size() == 6 ? 3 : 1);
      std::string like;
      while (like.size() < length) like += lead;
      for (const std::string& filler : {std::string(length, '.'), like.substr(0, length)}) {
        if (word.size() == 1 && filler[0] != '.') continue;
        for (std::size_t at = 0; at + word.size() <= length; ++at) {
          std::string text = filler;
          text.replace(at, word.size(), word);
          const std::size_t first = text.find(word);
          EXPECT_EQ(FindText(text, word), first) << length << " " << word << " " << at;
        }
        EXPECT_EQ(FindText(filler, word), std::string_view::npos) << length << " " << word;
      }
    }
  }
}

TEST(TextSearchTest, MarksHoldersOnceEachAndOnlyWanted) {
  // Texts: "ab", "", "xabx", "b", "ab" (each followed by NUL); the word never spans two.
  const std::string texts =
      std::string("ab") + '\0' + '\0' + "xabx" + '\0' + "b" + '\0' + "ab" + '\0';
  const std::vector<std::uint32_t> starts = {0, 3, 4, 9, 11, 14};
  const TextColumn column[] = {{texts, &starts}};
  std::vector<std::uint8_t> holders(5, 0);
  MarkHolders(column, "ab", {1, 1, 1, 1, 0}, holders);
  EXPECT_EQ(holders, (std::vector<std::uint8_t>{1, 0, 1, 0, 0}));
  std::vector<std::uint8_t> single(5, 0);
  MarkHolders(column, "b", {1, 1, 1, 1, 1}, single);
  EXPECT_EQ(single, (std::vector<std::uint8_t>{1, 0, 1, 1, 1}));
}

TEST(TextSearchTest, MarksHoldersOfEveryColumnAcrossRuns) {
  // Enough texts for several runs on several threads: text k of the first column holds the word
  // when k % 7 == 0, of the second when k % 11 == 0, and holders already set stay set.
  constexpr std::size_t kTexts = 200000;
  std::string first;
  std::string second;
  std::vector<std::uint32_t> first_starts;
  std::vector<std::uint32_t> second_starts;
  for (std::size_t k = 0; k < kTexts; ++k) {
    first_starts.push_back(static_cast<std::uint32_t>(first.size()));
    first += (k % 7 == 0 ? "前杭州后" : "前杭后州xxxxxxxx") + std::string(1, '\0');
    second_starts.push_back(static_cast<std::uint32_t>(second.size()));
    second += (k % 11 == 0 ? "杭州" : "杭 州") + std::string(1, '\0');
  }
  first_starts.push_back(static_cast<std::uint32_t>(first.size()));
  second_starts.push_back(static_cast<std::uint32_t>(second.size()));
  const TextColumn columns[] = {{first, &first_starts}, {second, &second_starts}};
  std::vector<std::uint8_t> wanted(kTexts, 1);
  wanted[77] = 0;
  std::vector<std::uint8_t> holders(kTexts, 0);
  holders[5] = 1;
  MarkHolders(columns, "杭州", wanted, holders);
  for (std::size_t k = 0; k < kTexts; ++k) {
    const bool held = k == 5 || (k != 77 && (k % 7 == 0 || k % 11 == 0));
    ASSERT_EQ(holders[k], held ? 1 : 0) << k;
  }
}

}  // namespace
}  // namespace listing
