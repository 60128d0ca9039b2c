#include "internal/storage/exchange_order.h"

#include <algorithm>
#include <numeric>

namespace storage {
namespace {

// A set of positions 0..n-1 answering "how many are at most x" and "the k-th smallest" in
// O(log n).
class PositionSet {
 public:
  explicit PositionSet(std::size_t n) : tree_(n + 1, 0) {}
  void Insert(std::size_t position) { Add(position, 1); }
  void Erase(std::size_t position) { Add(position, -1); }
  std::size_t size() const { return size_; }
  std::size_t CountUpTo(std::size_t position) const {
    std::ptrdiff_t count = 0;
    for (std::size_t i = position + 1; i > 0; i -= i & (~i + 1)) count += tree_[i];
    return static_cast<std::size_t>(count);
  }
  // The k-th smallest position, counting from 0; k < size().
  std::size_t Nth(std::size_t k) const {
    std::size_t position = 0;
    std::size_t step = 1;
    while (step * 2 < tree_.size()) step *= 2;
    auto remaining = static_cast<std::ptrdiff_t>(k);
    for (; step > 0; step /= 2) {
      if (position + step < tree_.size() && tree_[position + step] <= remaining) {
        position += step;
        remaining -= tree_[position];
      }
    }
    return position;
  }

 private:
  void Add(std::size_t position, std::ptrdiff_t delta) {
    for (std::size_t i = position + 1; i < tree_.size(); i += i & (~i + 1)) tree_[i] += delta;
    size_ = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(size_) + delta);
  }
  std::vector<std::ptrdiff_t> tree_;
  std::size_t size_ = 0;
};

// The procedure run as it is, on (time, position) entries. Each pass leaves the latest of the
// rest at i, so once the rest holds no equal times it ends as a descending sort.
std::vector<std::size_t> RunExchange(const std::vector<clock_time::Time>& times,
                                     const std::vector<std::size_t>& descending) {
  std::vector<std::size_t> entries(times.size());
  std::iota(entries.begin(), entries.end(), 0);
  std::size_t equal_neighbours = 0;
  for (std::size_t i = 1; i < descending.size(); ++i) {
    equal_neighbours += times[descending[i]] == times[descending[i - 1]];
  }
  std::size_t i = 0;
  for (; equal_neighbours > 0 && i + 1 < entries.size(); ++i) {
    const clock_time::Time& latest = times[descending[i]];
    for (std::size_t j = i + 1; j < entries.size() && !(times[entries[i]] == latest); ++j) {
      if (times[entries[i]].Before(times[entries[j]])) std::swap(entries[i], entries[j]);
    }
    equal_neighbours -= times[descending[i + 1]] == latest;
  }
  std::stable_sort(entries.begin() + static_cast<std::ptrdiff_t>(i), entries.end(),
                   [&](std::size_t a, std::size_t b) { return times[b].Before(times[a]); });
  return entries;
}

// The list that a sequence of "insert at index" operations builds, each index counted in the
// list as it stood then: worked backwards, the last insertion takes the free slot at its index,
// and so on, so each costs O(log n).
std::vector<std::size_t> ListFromInsertions(const std::vector<std::size_t>& indices) {
  PositionSet free_slots(indices.size());
  for (std::size_t slot = 0; slot < indices.size(); ++slot) free_slots.Insert(slot);
  std::vector<std::size_t> list(indices.size());
  for (std::size_t i = indices.size(); i-- > 0;) {
    const std::size_t slot = free_slots.Nth(indices[i]);
    free_slots.Erase(slot);
    list[slot] = i;
  }
  return list;
}

// Orders the entries of one time t, given at their original positions in ascending order, as
// the procedure leaves them; later holds the original positions of every later time.
//
// Why this works. Each pass puts the latest of the rest at i, so passes hand out the times in
// descending order, and the entries of t come out in the order they stand in when t becomes the
// latest of the rest, that is after one pass per later entry. Until then look only at the
// entries of t and the later ones: each pass, the chain of swaps reaches the lowest of them
// and from there runs along later entries only, so earlier times never change what happens to
// these. The chain takes the lowest position among them out of the set; if an entry of t stands
// there, that entry moves to the lowest position held by a later time. So the later times leave
// their original positions g_0 < g_1 < ... lowest first, and at pass k the entries of t are
// changed only thus: if the lowest of them stands below g_k, it moves to g_k.
//
// Once one entry has moved, the moved ones sit at g's below g_k, so every pass moves one: the
// moved entries form a queue (the lowest leaves and rejoins at the back) and an unmoved entry
// joins the back when it is lower than the front of the queue. Only those joins need
// working out; between joins the queue just turns, which is counted, not done.
std::vector<std::size_t> OrderTies(const std::vector<std::size_t>& unmoved,
                                   const PositionSet& later) {
  const std::size_t passes = later.size();
  std::size_t pass = 0;
  std::size_t joined = 0;
  // The queue as a list in a fixed order plus the index of its front: joining inserts just
  // before the front.
  std::vector<std::size_t> insert_at;
  std::size_t front = 0;
  while (joined < unmoved.size()) {
    const std::size_t queued = joined;
    const std::size_t when = std::max(pass, later.CountUpTo(unmoved[joined]) + queued);
    if (when >= passes) break;
    if (queued > 0) front = (front + (when - pass)) % queued;
    insert_at.push_back(front);
    front = (front + 1) % (queued + 1);
    ++joined;
    pass = when + 1;
  }
  const std::size_t queued = joined;
  if (queued > 0) front = (front + (passes - pass)) % queued;
  const std::vector<std::size_t> list = ListFromInsertions(insert_at);

  // The queue holds g_{passes - queued} .. g_{passes - 1} from its front; the unmoved entries
  // keep their places. Both run in ascending position; merge them.
  std::vector<std::size_t> result;
  result.reserve(unmoved.size());
  std::size_t next_unmoved = joined;
  for (std::size_t k = 0; k < queued; ++k) {
    const std::size_t position = later.Nth(passes - queued + k);
    while (next_unmoved < unmoved.size() && unmoved[next_unmoved] < position) {
      result.push_back(unmoved[next_unmoved++]);
    }
    result.push_back(unmoved[list[(front + k) % queued]]);
  }
  while (next_unmoved < unmoved.size()) result.push_back(unmoved[next_unmoved++]);
  return result;
}

}  // namespace

std::vector<std::size_t> ExchangeOrder(const std::vector<clock_time::Time>& times,
                                       std::size_t max_tie_groups) {
  std::vector<std::size_t> order(times.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return times[b].Before(times[a]); });
  std::size_t tie_groups = 0;
  for (std::size_t i = 1; i < order.size(); ++i) {
    tie_groups += times[order[i]] == times[order[i - 1]] &&
                  (i == 1 || !(times[order[i - 1]] == times[order[i - 2]]));
  }
  if (tie_groups == 0) return order;
  if (tie_groups > max_tie_groups) return RunExchange(times, order);

  PositionSet later(times.size());
  std::vector<std::size_t> group;
  for (std::size_t start = 0; start < order.size();) {
    std::size_t end = start + 1;
    while (end < order.size() && times[order[end]] == times[order[start]]) ++end;
    if (end - start > 1) {
      // The stable sort leaves each group in ascending position.
      group.assign(order.begin() + static_cast<std::ptrdiff_t>(start),
                   order.begin() + static_cast<std::ptrdiff_t>(end));
      const std::vector<std::size_t> tied = OrderTies(group, later);
      std::copy(tied.begin(), tied.end(), order.begin() + static_cast<std::ptrdiff_t>(start));
    }
    for (std::size_t k = start; k < end; ++k) later.Insert(order[k]);
    start = end;
  }
  return order;
}

}  // namespace storage
