#include "internal/listing/index.h"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <bit>
#include <numeric>
#include <thread>
#include <unordered_map>

#include "internal/ascii/ascii.h"
#include "internal/clock/time.h"
#include "internal/json/json.h"

namespace listing {

struct TextCollator::Impl {
  std::unique_ptr<icu::Collator> collator;
  // The last text keyed, in UTF-16 (invalid bytes as U+FFFD), and its key: their room serves
  // the next.
  std::vector<UChar> utf16;
  std::vector<std::uint8_t> key;
};

TextCollator::TextCollator() : impl_(std::make_unique<Impl>()) {
  UErrorCode status = U_ZERO_ERROR;
  impl_->collator.reset(icu::Collator::createInstance(icu::Locale("zh"), status));
  if (U_FAILURE(status)) {
    impl_->collator.reset();
    return;
  }
  impl_->collator->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
}

TextCollator::~TextCollator() = default;

std::string TextCollator::Key(std::string_view text) const {
  std::string key;
  AppendKey(text, &key);
  return key;
}

void TextCollator::AppendKey(std::string_view text, std::string* keys) const {
  if (!impl_->collator) {
    keys->append(text);
    return;
  }
  // A UTF-8 text is at most as many UTF-16 units as bytes.
  std::vector<UChar>& utf16 = impl_->utf16;
  utf16.resize(std::max<std::size_t>(text.size(), 1));
  std::int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(utf16.data(), static_cast<std::int32_t>(utf16.size()), &length, text.data(),
                       static_cast<std::int32_t>(text.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) length = 0;
  std::vector<std::uint8_t>& key = impl_->key;
  key.resize(std::max(key.size(), text.size() * 2 + 8));
  for (;;) {
    const std::int32_t needed = impl_->collator->getSortKey(utf16.data(), length, key.data(),
                                                            static_cast<std::int32_t>(key.size()));
    if (needed <= static_cast<std::int32_t>(key.size())) {
      // The key ends with its NUL terminator, which would only lengthen every comparison.
      keys->append(reinterpret_cast<const char*>(key.data()),
                   needed > 0 ? static_cast<std::size_t>(needed - 1) : 0);
      return;
    }
    key.resize(static_cast<std::size_t>(needed));
  }
}

namespace {

constexpr std::uint32_t kNone = UINT32_MAX;

std::size_t Workers() { return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8); }

// Runs work(i) for every i in [0, count), on up to Workers() threads at once.
template <typename Work>
void InParallel(std::size_t count, const Work& work) {
  const std::size_t threads = std::min(Workers(), count);
  std::atomic<std::size_t> next{0};
  const auto run = [&] {
    for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) work(i);
  };
  std::vector<std::thread> workers;
  for (std::size_t t = 1; t < threads; ++t) workers.emplace_back(run);
  run();
  for (std::thread& worker : workers) worker.join();
}

// Distinct texts per thread, at least, when their keys are made and sorted on several threads.
constexpr std::size_t kTextsPerThread = 2048;

// Collation keys of texts made in parts, each part's end to end, and where each key starts.
class KeyParts {
 public:
  KeyParts(std::size_t count, std::size_t parts)
      : per_part_((count + parts - 1) / parts), parts_(parts) {}
  std::size_t per_part() const { return per_part_; }
  // Makes part p's keys, of texts [p * per_part(), ...) of texts.
  void Make(std::size_t p, const std::vector<std::string_view>& texts) {
    const std::size_t begin = std::min(texts.size(), p * per_part_);
    const std::size_t end = std::min(texts.size(), begin + per_part_);
    const TextCollator collator;
    Part& part = parts_[p];
    part.starts.reserve(end - begin + 1);
    // Room for keys longer than most (pages never written are never taken).
    std::size_t bytes = 0;
    for (std::size_t v = begin; v < end; ++v) bytes += 2 * texts[v].size() + 8;
    part.bytes.reserve(bytes);
    for (std::size_t v = begin; v < end; ++v) {
      part.starts.push_back(part.bytes.size());
      collator.AppendKey(texts[v], &part.bytes);
    }
    part.starts.push_back(part.bytes.size());
  }
  std::string_view Of(std::uint32_t v) const {
    const Part& part = parts_[v / per_part_];
    const std::size_t i = v % per_part_;
    return std::string_view(part.bytes).substr(part.starts[i], part.starts[i + 1] - part.starts[i]);
  }

 private:
  struct Part {
    std::string bytes;
    std::vector<std::size_t> starts;
  };
  std::size_t per_part_;
  std::vector<Part> parts_;
};

// A text while sorting: sixteen bytes of its key from some depth on, as numbers that compare as
// the bytes do (keys hold no NUL, so the end of a shorter key compares first), and its number.
struct Keyed {
  std::uint64_t high;
  std::uint64_t low;
  std::uint32_t value;
};

constexpr std::size_t kKeyedBytes = 16;

void LoadKeyBytes(std::string_view key, std::size_t depth, Keyed* keyed) {
  const auto word_at = [&](std::size_t at) {
    std::uint64_t word = 0;
    for (std::size_t i = at; i < at + 8; ++i) {
      word = word << 8 | (i < key.size() ? static_cast<unsigned char>(key[i]) : 0U);
    }
    return word;
  };
  keyed->high = word_at(depth);
  keyed->low = word_at(depth + 8);
}

// Sorts run by key, keys alike by text bytes, given that its keys agree on their first depth
// bytes and that its bytes loaded are those from depth on: by the bytes loaded, then each run of
// the same ones by the next bytes, so that whole keys are seldom read.
void SortByKey(std::span<Keyed> run, std::size_t depth, const KeyParts& keys,
               const std::vector<std::string_view>& texts) {
  std::sort(run.begin(), run.end(), [](const Keyed& a, const Keyed& b) {
    return a.high != b.high ? a.high < b.high : a.low < b.low;
  });
  for (std::size_t i = 0; i < run.size();) {
    std::size_t end = i + 1;
    while (end < run.size() && run[end].high == run[i].high && run[end].low == run[i].low) ++end;
    if (end - i > 1) {
      const std::span<Keyed> same = run.subspan(i, end - i);
      if (keys.Of(same.front().value).size() <= depth + kKeyedBytes) {
        // The keys ended alike: they are the same.
        std::sort(same.begin(), same.end(),
                  [&](const Keyed& a, const Keyed& b) { return texts[a.value] < texts[b.value]; });
      } else {
        for (Keyed& keyed : same) LoadKeyBytes(keys.Of(keyed.value), depth + kKeyedBytes, &keyed);
        SortByKey(same, depth + kKeyedBytes, keys, texts);
      }
    }
    i = end;
  }
}

// The rank of each of the distinct texts in their order: by collation key, texts that collate
// alike but differ in byte order. On several threads: each makes the keys of a part of the
// texts (with a collator of its own); the texts are then dealt into as many buckets of the order,
// split where a sample of them falls, and each bucket sorted by one thread.
std::vector<std::uint32_t> RankTexts(const std::vector<std::string_view>& texts) {
  const std::size_t count = texts.size();
  const std::size_t parts = std::clamp<std::size_t>(count / kTextsPerThread, 1, Workers());
  KeyParts keys(count, parts);
  const std::size_t per_part = keys.per_part();
  // Scratch arrays are left unset here, so that the threads filling them take their pages.
  const auto keyed = std::make_unique_for_overwrite<Keyed[]>(count);
  InParallel(parts, [&](std::size_t p) {
    keys.Make(p, texts);
    for (std::size_t v = p * per_part; v < std::min(count, (p + 1) * per_part); ++v) {
      keyed[v].value = static_cast<std::uint32_t>(v);
      LoadKeyBytes(keys.Of(keyed[v].value), 0, &keyed[v]);
    }
  });
  const auto before = [&](const Keyed& a, const Keyed& b) {
    if (a.high != b.high) return a.high < b.high;
    if (a.low != b.low) return a.low < b.low;
    if (const int order = keys.Of(a.value).compare(keys.Of(b.value)); order != 0) return order < 0;
    return texts[a.value] < texts[b.value];
  };
  // Bucket b holds the texts from splitters[b - 1] on, before splitters[b].
  std::vector<Keyed> splitters;
  if (parts > 1) {
    std::vector<Keyed> sample;
    const std::size_t samples = 64 * parts;
    for (std::size_t i = 0; i < samples; ++i) sample.push_back(keyed[i * count / samples]);
    std::sort(sample.begin(), sample.end(), before);
    for (std::size_t b = 1; b < parts; ++b) splitters.push_back(sample[b * samples / parts]);
  }
  const auto bucket_of = std::make_unique_for_overwrite<std::uint8_t[]>(count);
  std::vector<std::size_t> counts(parts * parts, 0);  // of part p in bucket b: [p * parts + b]
  InParallel(parts, [&](std::size_t p) {
    for (std::size_t v = p * per_part; v < std::min(count, (p + 1) * per_part); ++v) {
      bucket_of[v] = static_cast<std::uint8_t>(
          std::upper_bound(splitters.begin(), splitters.end(), keyed[v], before) -
          splitters.begin());
      ++counts[p * parts + bucket_of[v]];
    }
  });
  std::vector<std::size_t> bucket_begin(parts + 1, count);
  std::vector<std::size_t> next(parts * parts);  // where part p puts its next text of bucket b
  std::size_t at = 0;
  for (std::size_t b = 0; b < parts; ++b) {
    bucket_begin[b] = at;
    for (std::size_t p = 0; p < parts; ++p) {
      next[p * parts + b] = at;
      at += counts[p * parts + b];
    }
  }
  const auto sorted = std::make_unique_for_overwrite<Keyed[]>(count);
  InParallel(parts, [&](std::size_t p) {
    for (std::size_t v = p * per_part; v < std::min(count, (p + 1) * per_part); ++v) {
      sorted[next[p * parts + bucket_of[v]]++] = keyed[v];
    }
  });
  InParallel(parts, [&](std::size_t b) {
    SortByKey(std::span(sorted.get(), count)
                  .subspan(bucket_begin[b], bucket_begin[b + 1] - bucket_begin[b]),
              0, keys, texts);
  });
  std::vector<std::uint32_t> rank(count);
  for (std::size_t r = 0; r < count; ++r) rank[sorted[r].value] = static_cast<std::uint32_t>(r);
  return rank;
}

// The distinct texts among text_of(k) for k in [0, count), in no particular order, and which of
// them each k holds. Found on several threads: each keeps the texts of one share of the hash
// values, in a table of its own.
template <typename TextOf>
void FindDistinct(std::size_t count, const TextOf& text_of, std::vector<std::string_view>* values,
                  std::vector<std::uint32_t>* value_of) {
  const std::size_t shares = std::clamp<std::size_t>(count / kTextsPerThread, 1, Workers());
  constexpr std::size_t kPiece = 1 << 16;
  const std::size_t pieces = (count + kPiece - 1) / kPiece;
  const auto hashes = std::make_unique_for_overwrite<std::size_t[]>(count);
  InParallel(pieces, [&](std::size_t p) {
    for (std::size_t k = p * kPiece; k < std::min(count, (p + 1) * kPiece); ++k) {
      hashes[k] = std::hash<std::string_view>()(text_of(k));
    }
  });
  value_of->resize(count);
  std::vector<std::vector<std::string_view>> found(shares);
  InParallel(shares, [&](std::size_t share) {
    std::size_t members = 0;
    for (std::size_t k = 0; k < count; ++k) members += hashes[k] % shares == share;
    // Each slot holds a text's number in found[share] plus one, or zero.
    std::vector<std::uint32_t> slots(std::bit_ceil(std::max<std::size_t>(2 * members, 16)));
    const std::size_t mask = slots.size() - 1;
    std::vector<std::string_view>& mine = found[share];
    for (std::size_t k = 0; k < count; ++k) {
      if (hashes[k] % shares != share) continue;
      const std::string_view text = text_of(k);
      std::size_t slot = hashes[k] / shares & mask;
      while (slots[slot] != 0 && mine[slots[slot] - 1] != text) slot = (slot + 1) & mask;
      if (slots[slot] == 0) {
        mine.push_back(text);
        slots[slot] = static_cast<std::uint32_t>(mine.size());
      }
      (*value_of)[k] = slots[slot] - 1;
    }
  });
  // Each share's texts numbered after the shares before it.
  std::vector<std::uint32_t> base(shares, 0);
  for (std::size_t share = 0; share < shares; ++share) {
    base[share] = static_cast<std::uint32_t>(values->size());
    values->insert(values->end(), found[share].begin(), found[share].end());
  }
  InParallel(pieces, [&](std::size_t p) {
    for (std::size_t k = p * kPiece; k < std::min(count, (p + 1) * kPiece); ++k) {
      (*value_of)[k] += base[hashes[k] % shares];
    }
  });
}

// A string member's value from its text as written (quoted, escaped).
bool ReadString(std::string_view written, std::string* out) {
  if (written.size() >= 2 && written.front() == '"' &&
      written.find('\\') == std::string_view::npos) {
    out->assign(written.substr(1, written.size() - 2));
    return true;
  }
  json::Value value;
  if (!json::ParseWhole(written, &value).ok()) return false;
  if (value.is_null()) {
    out->clear();
    return true;
  }
  if (value.kind() != json::Value::Kind::kString) return false;
  *out = value.string();
  return true;
}

bool HoldsCapital(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char ch) { return ch >= 'A' && ch <= 'Z'; });
}

// Whether two record texts are the same bytes; the same place in a block (which never changes)
// tells at once.
bool SameRecord(std::string_view a, std::string_view b) {
  return a.size() == b.size() && (a.data() == b.data() || a == b);
}

// Where each of a listing's records lies in an earlier listing, found by the place of its text,
// for the records a plain walk through both does not pair (open addressing, position + 1).
class PlaceTable {
 public:
  explicit PlaceTable(const std::vector<std::string_view>& records)
      : records_(records), slots_(std::bit_ceil(std::max<std::size_t>(2 * records.size(), 16))) {
    for (std::size_t j = 0; j < records.size(); ++j) {
      std::size_t slot = SlotOf(records[j].data());
      while (slots_[slot] != 0) slot = (slot + 1) & (slots_.size() - 1);
      slots_[slot] = static_cast<std::uint32_t>(j + 1);
    }
  }
  // The earlier position whose text lies where record does, or kNone.
  std::uint32_t Find(std::string_view record) const {
    for (std::size_t slot = SlotOf(record.data()); slots_[slot] != 0;
         slot = (slot + 1) & (slots_.size() - 1)) {
      const std::string_view earlier = records_[slots_[slot] - 1];
      if (earlier.data() == record.data() && earlier.size() == record.size()) {
        return slots_[slot] - 1;
      }
    }
    return kNone;
  }

 private:
  std::size_t SlotOf(const char* place) const {
    return (reinterpret_cast<std::uintptr_t>(place) * 0x9E3779B97F4A7C15ull >> 20) &
           (slots_.size() - 1);
  }
  const std::vector<std::string_view>& records_;
  std::vector<std::uint32_t> slots_;
};

// For each record of records, the position of the same text in earlier, or kNone: mostly found
// by walking both listings side by side, since a change keeps the rest in place.
std::vector<std::uint32_t> MatchRecords(const std::vector<std::string_view>& records,
                                        const std::vector<std::string_view>& earlier) {
  const std::size_t n = records.size();
  const std::size_t m = earlier.size();
  std::vector<std::uint32_t> source(n, kNone);
  std::unique_ptr<PlaceTable> places;
  const auto same_place = [&](std::size_t k, std::size_t j) {
    return k < n && j < m && records[k].data() == earlier[j].data() &&
           records[k].size() == earlier[j].size();
  };
  std::size_t j = 0;
  for (std::size_t k = 0; k < n; ++k) {
    if (j < m && SameRecord(records[k], earlier[j])) {
      source[k] = static_cast<std::uint32_t>(j++);
    } else if (same_place(k + 1, j + 1)) {
      ++j;  // changed where it was
    } else if (same_place(k + 1, j)) {
      // added here
    } else {
      if (!places) places = std::make_unique<PlaceTable>(earlier);
      source[k] = places->Find(records[k]);
      if (source[k] != kNone) j = source[k] + 1;
    }
  }
  return source;
}

}  // namespace

// The members of the records no earlier index gives, read from their texts, for one run of them
// in listing order: per column, their texts laid end to end (and where each starts), times and
// flags.
struct ListIndex::Reading {
  struct Values {
    std::string text;
    std::vector<std::size_t> starts;
    std::vector<Instant> times;
    std::vector<char> flags;
  };
  std::vector<Values> columns;
  std::size_t count = 0;  // records read
  Status status;

  // Reads records[k] for each k of positions.
  void Read(const std::vector<Column>& kinds, const std::vector<std::string_view>& records,
            std::span<const std::uint32_t> positions) {
    const std::size_t width = kinds.size();
    columns.resize(width);
    for (std::size_t c = 0; c < width; ++c) {
      if (kinds[c].kind == Kind::kText) columns[c].starts.reserve(positions.size() + 1);
    }
    std::vector<std::string_view> found(width);
    std::string value;
    for (const std::uint32_t k : positions) {
      std::fill(found.begin(), found.end(), std::string_view());
      // Records hold their members in column order, so the next column is tried first.
      std::size_t next = 0;
      const bool whole =
          json::ForEachMember(records[k], [&](std::string_view key, std::string_view text) {
            if (next < width && kinds[next].key == key) {
              found[next++] = text;
              return;
            }
            for (std::size_t c = 0; c < width; ++c) {
              if (kinds[c].key == key) {
                found[c] = text;
                next = c + 1;
              }
            }
          });
      if (!whole) {
        status = Status::Corrupt("a stored record is not an object");
        return;
      }
      for (std::size_t c = 0; c < width; ++c) {
        Values& out = columns[c];
        const std::string_view text = found[c];
        const bool none = text.empty() || text == "null";
        value.clear();
        if (kinds[c].kind != Kind::kFlag && !none && !ReadString(text, &value)) {
          status = Status::Corrupt("expected a string for " + kinds[c].key);
          return;
        }
        switch (kinds[c].kind) {
          case Kind::kText:
            // A NUL ends each text in the search text, so no search word may hold one.
            std::replace(value.begin(), value.end(), '\0', ' ');
            out.starts.push_back(out.text.size());
            out.text.append(value).push_back('\0');
            break;
          case Kind::kTime: {
            Instant when{clock_time::Time().unix_seconds(), 0};
            if (!none) {
              if (const std::optional<clock_time::Time> t = clock_time::ParseRFC3339(value)) {
                when = Instant{t->unix_seconds(), t->nanoseconds()};
              }
            }
            out.times.push_back(when);
            break;
          }
          case Kind::kFlag:
            out.flags.push_back(text == "true");
            break;
        }
      }
    }
    for (std::size_t c = 0; c < width; ++c) {
      if (kinds[c].kind == Kind::kText) columns[c].starts.push_back(columns[c].text.size());
    }
    count = positions.size();
  }
};

Status ListIndex::Build(const storage::Snapshot& snapshot, std::vector<Column> columns,
                        std::shared_ptr<const ListIndex>* out) {
  return Make(snapshot, std::move(columns), nullptr, out);
}

Status ListIndex::Derive(const ListIndex& previous, const storage::Snapshot& snapshot,
                         std::shared_ptr<const ListIndex>* out) {
  return Make(snapshot, previous.columns_, &previous, out);
}

Status ListIndex::Make(const storage::Snapshot& snapshot, std::vector<Column> columns,
                       const ListIndex* previous, std::shared_ptr<const ListIndex>* out) {
  auto index = std::shared_ptr<ListIndex>(new ListIndex());
  const std::size_t n = snapshot.size();
  index->size_ = n;
  index->columns_ = std::move(columns);
  const std::size_t width = index->columns_.size();
  index->data_ = std::make_unique<ColumnData[]>(width);
  index->records_.resize(n);
  for (std::size_t k = 0; k < n; ++k) {
    index->records_[k] = snapshot.Encoded(snapshot.FilePositionOfListed(k));
  }
  snapshot.ForEachListedRun(0, n, [&](const storage::Snapshot::Block& block, std::string_view) {
    if (index->blocks_.empty() || index->blocks_.back() != block) index->blocks_.push_back(block);
  });
  std::sort(index->blocks_.begin(), index->blocks_.end());
  index->blocks_.erase(std::unique(index->blocks_.begin(), index->blocks_.end()),
                       index->blocks_.end());

  // Where each record lies in previous (kNone: to be read), and the records to read, in parts
  // read at once.
  const std::vector<std::uint32_t> source = previous != nullptr
                                                ? MatchRecords(index->records_, previous->records_)
                                                : std::vector<std::uint32_t>(n, kNone);
  std::vector<std::uint32_t> unread;
  for (std::size_t k = 0; k < n; ++k) {
    if (source[k] == kNone) unread.push_back(static_cast<std::uint32_t>(k));
  }
  constexpr std::size_t kRecordsPerPart = 1 << 14;
  std::vector<Reading> parts((unread.size() + kRecordsPerPart - 1) / kRecordsPerPart);
  InParallel(parts.size(), [&](std::size_t p) {
    const std::size_t begin = p * kRecordsPerPart;
    parts[p].Read(
        index->columns_, index->records_,
        std::span(unread).subspan(begin, std::min(kRecordsPerPart, unread.size() - begin)));
  });
  for (const Reading& part : parts) {
    if (!part.status.ok()) return part.status;
  }

  // Each column laid out in listing order: runs of records previous holds in a row are copied
  // from it at once, the others taken from the parts in turn. Where texts start is kept in 32
  // bits, which a column of 4 GiB of texts or more would outgrow.
  std::vector<char> outgrown(width, 0);
  InParallel(width, [&](std::size_t c) {
    ColumnData& data = index->data_[c];
    const ColumnData* before = previous != nullptr ? &previous->data_[c] : nullptr;
    const Kind kind = index->columns_[c].kind;
    bool lowered = before != nullptr && !before->lowered.empty();
    for (const Reading& part : parts) lowered = lowered || HoldsCapital(part.columns[c].text);
    if (kind == Kind::kText) {
      data.starts.reserve(n + 1);
      std::size_t bytes = 0;
      for (const Reading& part : parts) bytes += part.columns[c].text.size();
      if (before != nullptr) bytes += before->text.size();
      data.text.reserve(bytes);
      if (lowered) data.lowered.reserve(bytes);
    }
    // Appends the records [from, to) of values (previous's column or a part's): their texts'
    // search form is lowered_from's, or when that is empty their text lowered here.
    const auto append = [&](const auto& values, std::string_view lowered_from, std::size_t from,
                            std::size_t to) {
      switch (kind) {
        case Kind::kText: {
          const std::size_t begin = values.starts[from];
          const std::size_t length = values.starts[to] - begin;
          const std::size_t shift = data.text.size() - begin;  // modulo 2^64
          for (std::size_t i = from; i < to; ++i) {
            data.starts.push_back(static_cast<std::uint32_t>(values.starts[i] + shift));
          }
          data.text.append(values.text, begin, length);
          if (!lowered) break;
          if (!lowered_from.empty()) {
            data.lowered.append(lowered_from.substr(begin, length));
            break;
          }
          const std::size_t at = data.lowered.size();
          data.lowered.append(values.text, begin, length);
          for (std::size_t i = at; i < data.lowered.size(); ++i) {
            data.lowered[i] = ascii::ToLower(data.lowered[i]);
          }
          break;
        }
        case Kind::kTime:
          data.times.insert(data.times.end(), values.times.begin() + from,
                            values.times.begin() + to);
          break;
        case Kind::kFlag:
          data.flags.insert(data.flags.end(), values.flags.begin() + from,
                            values.flags.begin() + to);
          break;
      }
    };
    std::size_t part = 0;
    std::size_t read = 0;  // within parts[part]
    for (std::size_t k = 0; k < n;) {
      std::size_t end = k + 1;
      if (source[k] != kNone) {
        while (end < n && source[end] == source[end - 1] + 1) ++end;
        append(*before, before->lowered.empty() ? before->text : before->lowered, source[k],
               source[k] + (end - k));
      } else {
        while (read == parts[part].count) {
          ++part;
          read = 0;
        }
        while (end < n && source[end] == kNone && read + (end - k) < parts[part].count) ++end;
        append(parts[part].columns[c], std::string_view(), read, read + (end - k));
        read += end - k;
      }
      k = end;
    }
    if (kind == Kind::kText) {
      outgrown[c] = data.text.size() > UINT32_MAX;
      data.starts.push_back(static_cast<std::uint32_t>(data.text.size()));
    }
  });
  for (std::size_t c = 0; c < width; ++c) {
    if (outgrown[c] != 0) {
      return Status::Invalid("the texts of " + index->columns_[c].key + " exceed 4 GiB");
    }
  }

  if (previous != nullptr) {
    // The records that keep their order relative to each other, mapped; the others (read, or
    // moved before one that came earlier) are inserted into carried-over orders.
    std::vector<std::uint32_t> previous_to_new(previous->size_, kNone);
    std::vector<std::uint32_t> inserted;
    std::uint32_t last = kNone;
    for (std::size_t k = 0; k < n; ++k) {
      if (source[k] != kNone && (last == kNone || source[k] > last)) {
        previous_to_new[source[k]] = static_cast<std::uint32_t>(k);
        last = source[k];
      } else {
        inserted.push_back(static_cast<std::uint32_t>(k));
      }
    }
    // The orders previous has made, carried over on several threads at once.
    std::vector<std::size_t> ordered;
    for (std::size_t c = 0; c < width; ++c) {
      if (previous->data_[c].order_made.load(std::memory_order_acquire)) ordered.push_back(c);
    }
    InParallel(ordered.size(), [&](std::size_t i) {
      const int c = static_cast<int>(ordered[i]);
      Order order;
      if (!index->CarryOrder(c, *previous, previous_to_new, inserted, &order)) return;
      ColumnData& data = index->data_[c];
      std::call_once(data.ordered, [&] {
        data.order = std::move(order);
        data.order_made.store(true, std::memory_order_release);
      });
    });
  }
  *out = std::move(index);
  return Status::OK();
}

int ListIndex::ColumnOf(std::string_view key) const {
  for (std::size_t c = 0; c < columns_.size(); ++c) {
    if (columns_[c].key == key) return static_cast<int>(c);
  }
  return -1;
}

std::string_view ListIndex::Text(int c, std::size_t k) const {
  const ColumnData& data = data_[c];
  return std::string_view(data.text).substr(data.starts[k],
                                            data.starts[k + 1] - data.starts[k] - 1);
}

std::string_view ListIndex::SearchText(int c) const {
  const ColumnData& data = data_[c];
  return data.lowered.empty() ? data.text : data.lowered;
}

const ListIndex::Order& ListIndex::OrderOf(int c) const {
  const ColumnData& data = data_[c];
  std::call_once(data.ordered, [&] {
    // Each position's value as a rank among the distinct values, then the positions sorted by
    // rank, stable (a counting sort).
    std::vector<std::uint32_t> value_of(size_);
    std::vector<std::uint32_t> rank_of_value;
    switch (columns_[c].kind) {
      case Kind::kText: {
        std::vector<std::string_view> values;
        FindDistinct(
            size_, [&](std::size_t k) { return Text(c, k); }, &values, &value_of);
        rank_of_value = RankTexts(values);
        break;
      }
      case Kind::kTime: {
        std::vector<Instant> values(data.times);
        std::sort(values.begin(), values.end());
        values.erase(std::unique(values.begin(), values.end()), values.end());
        rank_of_value.resize(values.size());
        std::iota(rank_of_value.begin(), rank_of_value.end(), 0);
        for (std::size_t k = 0; k < size_; ++k) {
          value_of[k] = static_cast<std::uint32_t>(
              std::lower_bound(values.begin(), values.end(), data.times[k]) - values.begin());
        }
        break;
      }
      case Kind::kFlag:
        rank_of_value = {0, 1};
        for (std::size_t k = 0; k < size_; ++k) value_of[k] = data.flags[k] ? 1 : 0;
        break;
    }
    Order& order = data.order;
    order.rank.resize(size_);
    std::vector<std::size_t> count(rank_of_value.size() + 1, 0);
    for (std::size_t k = 0; k < size_; ++k) {
      order.rank[k] = rank_of_value[value_of[k]];
      ++count[order.rank[k] + 1];
    }
    std::partial_sum(count.begin(), count.end(), count.begin());
    order.positions.resize(size_);
    for (std::size_t k = 0; k < size_; ++k) {
      order.positions[count[order.rank[k]]++] = static_cast<std::uint32_t>(k);
    }
    data.order_made.store(true, std::memory_order_release);
  });
  return data.order;
}

bool ListIndex::CarryOrder(int c, const ListIndex& previous,
                           const std::vector<std::uint32_t>& previous_to_new,
                           std::vector<std::uint32_t> inserted, Order* order) const {
  // Each inserted text is placed by a search that makes about twenty collation keys; past this
  // many, making the order anew costs less.
  if (inserted.size() > std::max<std::size_t>(1024, size_ / 64)) return false;
  // The records kept, in previous's order, each with its rank there.
  const Order& before = previous.data_[c].order;
  struct Placed {
    std::uint32_t position;
    std::uint32_t previous_rank;  // kNone for an inserted record
  };
  std::vector<Placed> kept;
  kept.reserve(size_ - inserted.size());
  for (const std::uint32_t j : before.positions) {
    if (previous_to_new[j] != kNone) kept.push_back({previous_to_new[j], before.rank[j]});
  }
  const Kind kind = columns_[c].kind;
  const TextCollator collator;
  std::unordered_map<std::uint32_t, std::string> keys;  // of the inserted texts
  if (kind == Kind::kText) {
    for (const std::uint32_t k : inserted) keys.emplace(k, collator.Key(Text(c, k)));
  }
  // Whether inserted record f comes before record e in the order: by value, equal values in
  // listing order.
  const auto precedes = [&](std::uint32_t f, std::uint32_t e, const std::string* e_key) {
    switch (kind) {
      case Kind::kText: {
        const std::string_view a = Text(c, f);
        const std::string_view b = Text(c, e);
        if (a == b) return f < e;
        const std::string& a_key = keys.at(f);
        const std::string b_key = e_key != nullptr ? *e_key : collator.Key(b);
        return a_key != b_key ? a_key < b_key : a < b;
      }
      case Kind::kTime:
        return Time(c, f) != Time(c, e) ? Time(c, f) < Time(c, e) : f < e;
      case Kind::kFlag:
        return Flag(c, f) != Flag(c, e) ? Flag(c, e) : f < e;
    }
    return f < e;
  };
  std::sort(inserted.begin(), inserted.end(), [&](std::uint32_t a, std::uint32_t b) {
    return precedes(a, b, kind == Kind::kText ? &keys.at(b) : nullptr);
  });
  std::vector<Placed> merged;
  merged.reserve(size_);
  auto next = kept.begin();
  for (const std::uint32_t f : inserted) {
    const auto place = std::partition_point(
        next, kept.end(), [&](const Placed& e) { return !precedes(f, e.position, nullptr); });
    merged.insert(merged.end(), next, place);
    merged.push_back({f, kNone});
    next = place;
  }
  merged.insert(merged.end(), next, kept.end());
  // Equal values share a rank, and each other value takes the next: two kept records hold equal
  // values when they shared a rank before, the others are compared.
  const auto same_value = [&](const Placed& a, const Placed& b) {
    if (a.previous_rank != kNone && b.previous_rank != kNone) {
      return a.previous_rank == b.previous_rank;
    }
    return kind == Kind::kText ? Text(c, a.position) == Text(c, b.position)
                               : Time(c, a.position) == Time(c, b.position);
  };
  order->positions.resize(size_);
  order->rank.resize(size_);
  std::uint32_t rank = 0;
  for (std::size_t i = 0; i < size_; ++i) {
    const std::uint32_t k = merged[i].position;
    order->positions[i] = k;
    if (kind == Kind::kFlag) {
      // A flag's rank is its value, as OrderOf makes it.
      order->rank[k] = Flag(c, k);
      continue;
    }
    rank += i > 0 && !same_value(merged[i - 1], merged[i]);
    order->rank[k] = rank;
  }
  return true;
}

}  // namespace listing
