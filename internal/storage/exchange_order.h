#pragma once

// The order, latest first, in which the listings give records: the order that this exchange
// procedure leaves, worked out without running it. For each position i and each later position
// j in turn, the entries at i and j change places when the one now at i is strictly earlier than
// the one at j. Distinct times end up sorted, latest first; equal times end up in an order that
// the procedure alone decides (file order P, Q, R with P and Q equal and R later gives R, Q, P).
// Pure functions of their arguments: safe from any thread, and nothing here fails.

#include <cstddef>
#include <limits>
#include <utility>
#include <vector>

#include "internal/clock/time.h"

namespace storage {

// The original positions of times in the procedure's order, in O(n log n). When more than
// max_tie_groups times are shared by several entries, the procedure itself is run instead, in
// O(n^2): a way to check the fast path against the procedure, not for use on large lists.
std::vector<std::size_t> ExchangeOrder(
    const std::vector<clock_time::Time>& times,
    std::size_t max_tie_groups = std::numeric_limits<std::size_t>::max());

// Reorders list latest first by key(record) in ExchangeOrder's order.
template <typename Record, typename KeyOf>
void OrderLatestFirst(std::vector<Record>& list, KeyOf key) {
  std::vector<clock_time::Time> times;
  times.reserve(list.size());
  for (const Record& record : list) times.push_back(key(record));
  std::vector<Record> ordered;
  ordered.reserve(list.size());
  for (std::size_t index : ExchangeOrder(times)) ordered.push_back(std::move(list[index]));
  list = std::move(ordered);
}

}  // namespace storage
