/*
 * Turns runs of failures into waiting times that double. Failed raises a key's count and stores
 * the instant its delay ends; Wait only subtracts now from that instant, so asking changes
 * nothing. LoginBrake runs one such table for names and one for addresses, and adds a table of
 * name and address pairs that logged in, which exempts those pairs from the name's delay. Each
 * table has its own mutex, and these are taken one after another, never nested, so a LoginBrake
 * call as a whole is not one atomic step.
 */
#include "internal/throttle/failure_brake.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace throttle {
namespace {

// How long a successful login keeps its address trusted for its name.
constexpr std::chrono::hours kTrustFor = std::chrono::hours(24 * 30);

// A delay that has ended gives a negative duration, which becomes zero. Anything above zero rounds
// up: 1.1 s left is told as 2 s, so a client that waits as told does not come back too early.
Seconds RoundUp(std::chrono::steady_clock::duration wait) {
  if (wait <= std::chrono::steady_clock::duration::zero()) return Seconds(0);
  return std::chrono::ceil<Seconds>(wait);
}

}  // namespace

std::uint64_t FailureBrake::Digest(std::string_view key) {
  return std::hash<std::string_view>{}(key);
}

Seconds FailureBrake::Wait(std::string_view key, Instant now) const {
  locking::MutexLock lock(mutex_);
  const auto found = entries_.find(Digest(key));
  if (found == entries_.end()) return Seconds(0);
  return RoundUp(found->second.open_at - now);
}

void FailureBrake::Failed(std::string_view key, Instant now) {
  const std::uint64_t digest = Digest(key);
  locking::MutexLock lock(mutex_);
  auto found = entries_.find(digest);
  if (found == entries_.end()) {
    // This must come before the insertion: a new entry has no failures yet, so MakeRoom would drop
    // it again.
    if (entries_.size() >= policy_.capacity) MakeRoom(now);
    found = entries_.emplace(digest, Entry{}).first;
  }
  Entry& entry = found->second;
  if (entry.failures > 0 && now - entry.last_failure >= policy_.memory) entry.failures = 0;
  // Counting stops where the delay stops growing, so the count never overflows.
  entry.failures = std::min(entry.failures + 1, policy_.free_failures + 32);
  entry.last_failure = now;
  entry.open_at = now;
  const int braked = entry.failures - policy_.free_failures;
  if (braked > 0) {
    Seconds delay = policy_.first_delay;
    // With the default policy the 8th failure gives braked = 3, so 1 s doubles twice to 4 s. The
    // 12th doubles six times to 64 s, which ends the loop, and the min below cuts it to 60 s.
    for (int i = 1; i < braked && delay < policy_.longest_delay; ++i) delay *= 2;
    entry.open_at = now + std::min(delay, policy_.longest_delay);
  }
}

void FailureBrake::Succeeded(std::string_view key) {
  const std::uint64_t digest = Digest(key);
  locking::MutexLock lock(mutex_);
  entries_.erase(digest);
}

std::size_t FailureBrake::size() const {
  locking::MutexLock lock(mutex_);
  return entries_.size();
}

void FailureBrake::MakeRoom(Instant now) {
  // Dropping a key drops its count too, so its next failure counts as its first.
  std::erase_if(entries_, [&](const auto& item) {
    const Entry& entry = item.second;
    return entry.failures <= policy_.free_failures || entry.open_at <= now ||
           now - entry.last_failure >= policy_.memory;
  });
  // Every key left is held back now; keep the three quarters held back longest.
  const std::size_t keep = policy_.capacity - policy_.capacity / 4;
  if (entries_.size() <= keep) return;
  std::vector<Instant> ends;
  ends.reserve(entries_.size());
  for (const auto& item : entries_) ends.push_back(item.second.open_at);
  const auto cut = ends.end() - static_cast<std::ptrdiff_t>(keep);
  // Only the end that separates the two groups is wanted, so a partial ordering does, which is
  // cheaper than a full sort.
  std::nth_element(ends.begin(), cut, ends.end());
  const Instant earliest_kept = *cut;
  std::erase_if(entries_, [&](const auto& item) { return item.second.open_at < earliest_kept; });
}

namespace {

std::string PairKey(std::string_view name, std::string_view address) {
  std::string key(address);
  key.push_back('\0');
  key.append(name);
  return key;
}

}  // namespace

bool LoginBrake::Trusted(std::string_view name, std::string_view address, Instant now) const {
  // Succeeded must build its digest in just this way, or no pair would be found here.
  const std::uint64_t digest = std::hash<std::string>{}(PairKey(name, address));
  locking::MutexLock lock(mutex_);
  const auto found = trusted_.find(digest);
  return found != trusted_.end() && now - found->second < kTrustFor;
}

// Trust lifts only the name's delay; the address's own applies in either case. Without trust the
// longer one counts: 4 s for the address and 16 s for the name make 16 s.
Seconds LoginBrake::Wait(std::string_view name, std::string_view address, Instant now) const {
  const Seconds address_wait = addresses_.Wait(address, now);
  if (Trusted(name, address, now)) return address_wait;
  return std::max(address_wait, names_.Wait(name, now));
}

void LoginBrake::Failed(std::string_view name, std::string_view address, Instant now) {
  addresses_.Failed(address, now);
  // A failure from a trusted address counts against that address alone, so it does not hold the
  // name back elsewhere.
  if (!Trusted(name, address, now)) names_.Failed(name, now);
}

void LoginBrake::Succeeded(std::string_view name, std::string_view address, Instant now) {
  addresses_.Succeeded(address);
  names_.Succeeded(name);
  const std::uint64_t digest = std::hash<std::string>{}(PairKey(name, address));
  locking::MutexLock lock(mutex_);
  // A pair already in the table is only given a new time and needs no room. For a new pair,
  // expired logins go first, and if the table is still full, the pair with the oldest login goes.
  if (trusted_.size() >= trusted_capacity_ && !trusted_.contains(digest)) {
    std::erase_if(trusted_, [&](const auto& item) { return now - item.second >= kTrustFor; });
    if (trusted_.size() >= trusted_capacity_) {
      trusted_.erase(
          std::min_element(trusted_.begin(), trusted_.end(),
                           [](const auto& a, const auto& b) { return a.second < b.second; }));
    }
  }
  trusted_[digest] = now;
}

}  // namespace throttle
