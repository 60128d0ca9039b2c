#pragma once

// Brakes on repeated failures, such as wrong passwords: a key (a user name, a client address)
// that keeps failing must wait, longer after each failure, before its next attempt is heard.
// A brake never sleeps a thread: it answers how long the caller should make the client wait, and
// the caller refuses at once meanwhile. Memory is bounded whatever the keys: a flood of distinct
// keys pushes out the keys that carry no delay first. Every call may come from any thread at once.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_map>

#include "internal/locking/mutex.h"
#include "internal/locking/thread_annotations.h"

namespace throttle {

using Instant = std::chrono::steady_clock::time_point;
using Seconds = std::chrono::seconds;

struct BrakePolicy {
  // The failures in a row that cost nothing; the next one makes the key wait first_delay, and
  // every further one twice as long as the one before, up to longest_delay.
  int free_failures = 5;
  Seconds first_delay = Seconds(1);
  Seconds longest_delay = Seconds(60);
  // A key that has not failed for this long starts again from no failures.
  Seconds memory = std::chrono::minutes(15);
  // The most keys remembered at once.
  std::size_t capacity = 16384;
};

// FailureBrake keeps, per key, the failures in a row and when the key may next be heard. Keys
// are kept as 64-bit digests, so a long key costs no more than a short one; two keys of the same
// digest share one count, which only slows them.
class FailureBrake {
 public:
  explicit FailureBrake(BrakePolicy policy = {}) : policy_(policy) {}
  FailureBrake(const FailureBrake&) = delete;
  FailureBrake& operator=(const FailureBrake&) = delete;

  // How long key must still wait at now, rounded up to whole seconds; zero when it may go on.
  Seconds Wait(std::string_view key, Instant now) const;
  // Counts a failure of key at now.
  void Failed(std::string_view key, Instant now);
  // Forgets key's failures.
  void Succeeded(std::string_view key);

  // How many keys are remembered now.
  std::size_t size() const;

 private:
  struct Entry {
    int failures = 0;
    Instant last_failure;
    Instant open_at;  // when the key may next be heard
  };

  static std::uint64_t Digest(std::string_view key);
  // Makes room for one more key: drops every key that carries no delay or is forgotten, and when
  // that frees too little, the keys whose delay ends soonest.
  void MakeRoom(Instant now) REQUIRES(mutex_);

  const BrakePolicy policy_;
  mutable locking::Mutex mutex_;
  std::unordered_map<std::uint64_t, Entry> entries_ GUARDED_BY(mutex_);
};

// LoginBrake slows failed logins per user name and per client address. A client address must
// wait when it has failed too often, whatever names it tried; a user name must wait when it has
// failed too often, whatever the addresses, except from an address it logged in from before: so
// that someone who keeps failing for a colleague's name slows only the addresses that colleague
// never logged in from, and never holds the colleague up for longer than the longest delay at
// any address. A success forgets the name's and the address's failures. An address is often
// shared (an office behind one router, a proxy in front of the server), so it may be given more
// free failures than a name.
class LoginBrake {
 public:
  LoginBrake(BrakePolicy names, BrakePolicy addresses)
      : names_(names), addresses_(addresses), trusted_capacity_(names.capacity) {}

  // How long a login for name from address must still wait; zero when it may be heard now.
  Seconds Wait(std::string_view name, std::string_view address, Instant now) const;
  void Failed(std::string_view name, std::string_view address, Instant now);
  void Succeeded(std::string_view name, std::string_view address, Instant now);

 private:
  // Whether name logged in from address within the last kTrustFor.
  bool Trusted(std::string_view name, std::string_view address, Instant now) const;

  FailureBrake names_;
  FailureBrake addresses_;
  const std::size_t trusted_capacity_;
  mutable locking::Mutex mutex_;
  // Digest of name and address -> the last successful login; bounded by the policy's capacity.
  std::unordered_map<std::uint64_t, Instant> trusted_ GUARDED_BY(mutex_);
};

}  // namespace throttle
