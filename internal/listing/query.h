#pragma once

// ListQuery: what a list screen asks beyond a page, read from a request's query text, and the
// answer an index gives it. The parameters, every one optional:
//
//   q=WORDS            records holding every blank-separated word in one of the searched
//                      members (ASCII letters in either case)
//   in=KEY,KEY         the text members a search looks in (default: those Column::searched)
//   f.KEY=VALUE        records whose member KEY is VALUE exactly ("true"/"false" for a flag);
//                      repeated, any of the values
//   from.KEY=TIME      records whose time member KEY is at or after TIME (RFC 3339)
//   to.KEY=TIME        ... before TIME
//   sort=KEY, -KEY     the order, ascending or descending (see ListIndex::OrderOf); equal values
//                      keep the listing order. Without it the listing order is kept.
//
// A query with none of these is empty, and a list request holding only page and pageSize (or
// parameters that are none of these) is answered as before. Functions are pure and thread-safe.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/listing/index.h"
#include "internal/status/status.h"

namespace listing {

struct ListQuery {
  std::vector<std::string> words;        // lowered
  std::vector<std::string> search_keys;  // empty: every text member
  struct Match {
    std::string key;
    std::vector<std::string> values;
  };
  std::vector<Match> matches;
  struct Range {
    std::string key;
    std::optional<Instant> from;
    std::optional<Instant> to;
  };
  std::vector<Range> ranges;
  std::string sort_key;  // empty: listing order
  bool descending = false;

  bool empty() const {
    return words.empty() && matches.empty() && ranges.empty() && sort_key.empty();
  }
};

// Reads the parameters above from raw_query (the text after "?"). A time that does not read,
// or a parameter whose escapes do not, fails with a message in words ("from.followUpTime is not
// an RFC 3339 time"). Members are checked against an index by Select.
Status ParseListQuery(std::string_view raw_query, ListQuery* query);

// The records of index that query selects, in its order: how many there are, and the listing
// positions of those from position start on, at most count of them. Fails when the query names a
// member the index lacks or one of another kind ("unknown member x", "sort by x is not
// possible").
struct Selection {
  std::size_t total = 0;
  std::vector<std::uint32_t> positions;
};
Status Select(const ListIndex& index, const ListQuery& query, std::uint64_t start,
              std::uint64_t count, Selection* selection);

}  // namespace listing
