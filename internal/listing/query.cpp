/*
 * Turns a request's query text into a ListQuery, then runs that query over an index to pick one
 * page of record positions. Parsing checks only escapes and range times; member names and kinds
 * are checked when the query meets the index. Selection keeps one byte per record and lets exact
 * matches, time ranges and searched words each clear some, so a record must pass them all. What
 * survives is counted, then walked in listing or sorted order until the page is full.
 */
#include "internal/listing/query.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "internal/ascii/ascii.h"
#include "internal/clock/time.h"
#include "internal/listing/text_search.h"
#include "internal/web/http.h"

namespace listing {
namespace {

// Callers treat an empty result differently: ParseListQuery fails on an unreadable range bound,
// while Select drops an unreadable match value.
std::optional<Instant> ReadInstant(std::string_view text) {
  const std::optional<clock_time::Time> t = clock_time::ParseRFC3339(text);
  if (!t) return std::nullopt;
  return Instant{t->unix_seconds(), t->nanoseconds()};
}

// Empty pieces are never returned: "a,,b" split on "," gives a and b, and text made only of
// separators gives an empty vector.
std::vector<std::string> SplitOn(std::string_view text, std::string_view separators) {
  std::vector<std::string> pieces;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t start = text.find_first_not_of(separators, at);
    if (start == std::string_view::npos) break;
    std::size_t end = text.find_first_of(separators, start);
    if (end == std::string_view::npos) end = text.size();
    pieces.emplace_back(text.substr(start, end - start));
    at = end;
  }
  return pieces;
}

// Finds or appends, so repeated f.KEY parameters gather their values in one Match and act as
// alternatives. The reference points into query.matches and lasts only until the next append.
ListQuery::Match& MatchOf(ListQuery& query, std::string_view key) {
  for (ListQuery::Match& match : query.matches) {
    if (match.key == key) return match;
  }
  return query.matches.emplace_back(ListQuery::Match{std::string(key), {}});
}

// from.KEY and to.KEY meet in one Range here; a bound given twice keeps the later time.
ListQuery::Range& RangeOf(ListQuery& query, std::string_view key) {
  for (ListQuery::Range& range : query.ranges) {
    if (range.key == key) return range;
  }
  return query.ranges.emplace_back(ListQuery::Range{std::string(key), {}, {}});
}

}  // namespace

Status ParseListQuery(std::string_view raw_query, ListQuery* query) {
  *query = ListQuery();
  for (const std::string& pair : SplitOn(raw_query, "&")) {
    // As the query form is read elsewhere: a pair holding ";" is no parameter.
    if (pair.find(';') != std::string::npos) continue;
    // Splitting at the first raw "=" comes before unescaping, so an escaped one stays inside its
    // key or value. Without "=", the whole pair is the key and the value is empty.
    const std::size_t equals = pair.find('=');
    const std::optional<std::string> key =
        web::Unescape(std::string_view(pair).substr(0, equals), true);
    const std::optional<std::string> value = web::Unescape(
        equals == std::string::npos ? "" : std::string_view(pair).substr(equals + 1), true);
    if (!key || !value) return Status::Invalid("a parameter's escapes do not read");
    if (*key == "q") {
      std::string lowered = ascii::Lowercase(*value);
      // A NUL ends each text in the searched columns and MarkHolders takes no word containing one,
      // so here it becomes a blank and separates words.
      std::replace(lowered.begin(), lowered.end(), '\0', ' ');
      query->words = SplitOn(lowered, " \t\r\n\f\v");
    } else if (*key == "in") {
      query->search_keys = SplitOn(*value, ",");
    } else if (*key == "sort") {
      // "-name" gives descending with key "name"; "name" gives ascending.
      query->descending = value->starts_with('-');
      query->sort_key = value->substr(query->descending ? 1 : 0);
    } else if (key->starts_with("f.")) {
      MatchOf(*query, key->substr(2)).values.push_back(*value);
    } else if (key->starts_with("from.") || key->starts_with("to.")) {
      const bool from = key->starts_with("from.");
      const std::optional<Instant> when = ReadInstant(*value);
      if (!when) return Status::Invalid(*key + " is not an RFC 3339 time");
      // 5 and 3 are the lengths of "from." and "to.".
      ListQuery::Range& range = RangeOf(*query, key->substr(from ? 5 : 3));
      (from ? range.from : range.to) = when;
    }
  }
  return Status::OK();
}

Status Select(const ListIndex& index, const ListQuery& query, std::uint64_t start,
              std::uint64_t count, Selection* selection) {
  const std::size_t n = index.size();
  auto column = [&](std::string_view key, int* c) {
    *c = index.ColumnOf(key);
    if (*c < 0) return Status::Invalid("unknown member " + std::string(key));
    return Status::OK();
  };
  // Entries stay exactly 0 or 1: the word step combines them with a bitwise and, and the total
  // counts the ones.
  std::vector<std::uint8_t> kept(n, 1);

  for (const ListQuery::Match& match : query.matches) {
    int c = 0;
    if (Status s = column(match.key, &c); !s.ok()) return s;
    switch (index.columns()[c].kind) {
      case Kind::kText:
        for (std::size_t k = 0; k < n; ++k) {
          if (!kept[k]) continue;
          const std::string_view text = index.Text(c, k);
          kept[k] = std::find(match.values.begin(), match.values.end(), text) != match.values.end();
        }
        break;
      case Kind::kFlag: {
        // Asking for both values keeps every record still in; a value such as "yes" sets neither
        // and keeps none.
        const bool want_true =
            std::find(match.values.begin(), match.values.end(), "true") != match.values.end();
        const bool want_false =
            std::find(match.values.begin(), match.values.end(), "false") != match.values.end();
        for (std::size_t k = 0; k < n; ++k) {
          kept[k] = kept[k] && (index.Flag(c, k) ? want_true : want_false);
        }
        break;
      }
      case Kind::kTime: {
        std::vector<Instant> wanted;
        for (const std::string& value : match.values) {
          // Comparing instants rather than text lets different spellings of one time match. If no
          // value reads, wanted stays empty and no record is kept.
          if (const std::optional<Instant> when = ReadInstant(value)) wanted.push_back(*when);
        }
        for (std::size_t k = 0; k < n; ++k) {
          kept[k] =
              kept[k] && std::find(wanted.begin(), wanted.end(), index.Time(c, k)) != wanted.end();
        }
        break;
      }
    }
  }

  for (const ListQuery::Range& range : query.ranges) {
    int c = 0;
    if (Status s = column(range.key, &c); !s.ok()) return s;
    if (index.columns()[c].kind != Kind::kTime) {
      return Status::Invalid(range.key + " is not a time");
    }
    for (std::size_t k = 0; k < n; ++k) {
      const Instant when = index.Time(c, k);
      // The range is half-open: with from 10 and to 20, a record at 10 stays and one at 20 goes.
      // An absent bound lets everything through.
      kept[k] =
          kept[k] && (!range.from || !(when < *range.from)) && (!range.to || when < *range.to);
    }
  }

  if (!query.words.empty()) {
    std::vector<TextColumn> searched;
    const auto search = [&](int c) { searched.push_back({index.SearchText(c), &index.Starts(c)}); };
    if (query.search_keys.empty()) {
      for (std::size_t c = 0; c < index.columns().size(); ++c) {
        if (index.columns()[c].kind == Kind::kText && index.columns()[c].searched) {
          search(static_cast<int>(c));
        }
      }
    } else {
      for (const std::string& key : query.search_keys) {
        int c = 0;
        if (Status s = column(key, &c); !s.ok()) return s;
        if (index.columns()[c].kind != Kind::kText) return Status::Invalid(key + " is not a text");
        search(c);
      }
    }
    // The longest word first, most often the rarest: the later ones look only in the records it
    // kept.
    std::vector<std::string_view> words(query.words.begin(), query.words.end());
    std::stable_sort(words.begin(), words.end(),
                     [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
    std::vector<std::uint8_t> hit(n);
    for (const std::string_view word : words) {
      // MarkHolders skips records already marked, so a mark left from the previous word would pass
      // as a hit for this one.
      std::fill(hit.begin(), hit.end(), 0);
      MarkHolders(searched, word, kept, hit);
      // Each word may be found in a different searched member, but every word must be found
      // somewhere in the record.
      for (std::size_t k = 0; k < n; ++k) kept[k] &= hit[k];
    }
  }

  selection->total = static_cast<std::size_t>(std::count(kept.begin(), kept.end(), 1));
  selection->positions.clear();
  // A page past the end still reports the total. Returning here also keeps the subtraction below
  // from wrapping and makes wanted at least 1.
  if (start >= selection->total || count == 0) return Status::OK();
  const std::uint64_t wanted = std::min<std::uint64_t>(count, selection->total - start);
  selection->positions.reserve(static_cast<std::size_t>(wanted));
  std::uint64_t skip = start;
  // Returns false once the page is full, which ends the walks below. Dropped records do not use up
  // skip, so start counts kept records only.
  auto take = [&](std::uint32_t k) {
    if (!kept[k]) return true;
    if (skip > 0) {
      --skip;
      return true;
    }
    selection->positions.push_back(k);
    return selection->positions.size() < wanted;
  };

  if (query.sort_key.empty()) {
    for (std::size_t k = 0; k < n && take(static_cast<std::uint32_t>(k));) ++k;
    return Status::OK();
  }
  int c = 0;
  if (Status s = column(query.sort_key, &c); !s.ok()) return s;
  const ListIndex::Order& order = index.OrderOf(c);
  if (!query.descending) {
    for (std::size_t i = 0; i < n && take(order.positions[i]);) ++i;
    return Status::OK();
  }
  // Descending: the runs of equal values from the last, each in listing order.
  std::size_t end = n;
  // With positions 2, 0, 3, 1 and records 0 and 3 equal, this yields 1, 0, 3, 2; a plain backward
  // walk would put 3 before 0.
  while (end > 0) {
    std::size_t begin = end - 1;
    const std::uint32_t rank = order.rank[order.positions[begin]];
    while (begin > 0 && order.rank[order.positions[begin - 1]] == rank) --begin;
    for (std::size_t i = begin; i < end; ++i) {
      if (!take(order.positions[i])) return Status::OK();
    }
    end = begin;
  }
  return Status::OK();
}

}  // namespace listing
