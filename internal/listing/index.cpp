#include "internal/listing/index.h"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <numeric>
#include <unordered_map>

#include "internal/ascii/ascii.h"
#include "internal/clock/time.h"
#include "internal/json/json.h"

namespace listing {

struct TextCollator::Impl {
  std::unique_ptr<icu::Collator> collator;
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
  if (!impl_->collator) return std::string(text);
  const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  std::string key(text.size() * 2 + 8, '\0');
  for (;;) {
    const std::int32_t needed =
        impl_->collator->getSortKey(unicode, reinterpret_cast<std::uint8_t*>(key.data()),
                                    static_cast<std::int32_t>(key.size()));
    if (needed <= static_cast<std::int32_t>(key.size())) {
      // The key ends with its NUL terminator, which would only lengthen every comparison.
      key.resize(needed > 0 ? static_cast<std::size_t>(needed - 1) : 0);
      return key;
    }
    key.resize(static_cast<std::size_t>(needed));
  }
}

namespace {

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

}  // namespace

Status ListIndex::Build(const storage::Snapshot& snapshot, std::vector<Column> columns,
                        std::shared_ptr<const ListIndex>* out) {
  auto index = std::shared_ptr<ListIndex>(new ListIndex());
  const std::size_t n = snapshot.size();
  index->size_ = n;
  index->columns_ = std::move(columns);
  const std::size_t width = index->columns_.size();
  index->data_ = std::make_unique<ColumnData[]>(width);
  for (std::size_t c = 0; c < width; ++c) {
    ColumnData& data = index->data_[c];
    switch (index->columns_[c].kind) {
      case Kind::kText:
        data.starts.reserve(n + 1);
        break;
      case Kind::kTime:
        data.times.assign(n, Instant{clock_time::Time().unix_seconds(), 0});
        break;
      case Kind::kFlag:
        data.flags.assign(n, 0);
        break;
    }
  }
  // A record's member texts, found by key; members it lacks stay empty.
  std::vector<std::string_view> found(width);
  std::string value;
  for (std::size_t k = 0; k < n; ++k) {
    std::fill(found.begin(), found.end(), std::string_view());
    const std::string_view encoded = snapshot.Encoded(snapshot.FilePositionOfListed(k));
    const bool whole =
        json::ForEachMember(encoded, [&](std::string_view key, std::string_view text) {
          for (std::size_t c = 0; c < width; ++c) {
            if (index->columns_[c].key == key) found[c] = text;
          }
        });
    if (!whole) return Status::Corrupt("a stored record is not an object");
    for (std::size_t c = 0; c < width; ++c) {
      ColumnData& data = index->data_[c];
      const std::string_view text = found[c];
      const bool none = text.empty() || text == "null";
      switch (index->columns_[c].kind) {
        case Kind::kText:
          value.clear();
          if (!none && !ReadString(text, &value)) {
            return Status::Corrupt("expected a string for " + index->columns_[c].key);
          }
          // A NUL ends each text in the search text, so no search word may hold one.
          std::replace(value.begin(), value.end(), '\0', ' ');
          data.starts.push_back(data.text.size());
          data.text.append(value).push_back('\0');
          break;
        case Kind::kTime: {
          value.clear();
          if (none) break;
          if (!ReadString(text, &value)) {
            return Status::Corrupt("expected a string for " + index->columns_[c].key);
          }
          if (const std::optional<clock_time::Time> t = clock_time::ParseRFC3339(value)) {
            data.times[k] = Instant{t->unix_seconds(), t->nanoseconds()};
          }
          break;
        }
        case Kind::kFlag:
          data.flags[k] = text == "true";
          break;
      }
    }
  }
  for (std::size_t c = 0; c < width; ++c) {
    ColumnData& data = index->data_[c];
    if (index->columns_[c].kind != Kind::kText) continue;
    data.starts.push_back(data.text.size());
    if (std::any_of(data.text.begin(), data.text.end(),
                    [](char ch) { return ch >= 'A' && ch <= 'Z'; })) {
      data.lowered = data.text;
      for (char& ch : data.lowered) ch = ascii::ToLower(ch);
    }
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
        std::unordered_map<std::string_view, std::uint32_t> distinct;
        std::vector<std::string_view> values;
        for (std::size_t k = 0; k < size_; ++k) {
          auto [it, added] =
              distinct.try_emplace(Text(c, k), static_cast<std::uint32_t>(values.size()));
          if (added) values.push_back(it->first);
          value_of[k] = it->second;
        }
        const TextCollator collator;
        std::vector<std::string> keys(values.size());
        for (std::size_t v = 0; v < values.size(); ++v) keys[v] = collator.Key(values[v]);
        std::vector<std::uint32_t> sorted(values.size());
        std::iota(sorted.begin(), sorted.end(), 0);
        std::sort(sorted.begin(), sorted.end(), [&](std::uint32_t a, std::uint32_t b) {
          return keys[a] != keys[b] ? keys[a] < keys[b] : values[a] < values[b];
        });
        rank_of_value.resize(values.size());
        for (std::size_t r = 0; r < sorted.size(); ++r) {
          // Texts that collate alike but differ stay apart, in byte order.
          rank_of_value[sorted[r]] = static_cast<std::uint32_t>(r);
        }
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
  });
  return data.order;
}

}  // namespace listing
