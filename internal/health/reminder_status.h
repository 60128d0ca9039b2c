#pragma once

// What the reminder loop last did, for the health reply and the metrics: the end of its latest
// pass with its outcome, and running counts of passes and cards. The loop reports into it; the
// readers take copies. Every member may be called from any thread at once.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

#include "internal/clock/time.h"
#include "internal/locking/mutex.h"

namespace health {

class ReminderStatus {
 public:
  // The latest pass that ended: when (on the wall clock, and on the steady clock that its age is
  // counted by) and whether it could do its work.
  struct Pass {
    clock_time::Time ended;
    std::chrono::steady_clock::time_point ended_steady;
    bool ok = false;
  };
  // Running counts since the start.
  struct Counts {
    std::uint64_t passes_ok = 0;
    std::uint64_t passes_failed = 0;
    std::uint64_t cards_sent = 0;       // the robot took them
    std::uint64_t cards_refused = 0;    // the post failed or the robot refused them
    std::uint64_t cards_throttled = 0;  // held back by the robot's rate limit
  };

  // A pass ended now, ok or failed.
  void PassEnded(bool ok) EXCLUDES(mutex_);
  void CardSent() { cards_sent_.fetch_add(1, std::memory_order_relaxed); }
  void CardRefused() { cards_refused_.fetch_add(1, std::memory_order_relaxed); }
  void CardThrottled() { cards_throttled_.fetch_add(1, std::memory_order_relaxed); }

  // The latest pass, none before the first one ends.
  std::optional<Pass> LastPass() const EXCLUDES(mutex_);
  Counts counts() const;

 private:
  mutable locking::Mutex mutex_;
  std::optional<Pass> last_pass_ GUARDED_BY(mutex_);
  std::atomic<std::uint64_t> passes_ok_{0};
  std::atomic<std::uint64_t> passes_failed_{0};
  std::atomic<std::uint64_t> cards_sent_{0};
  std::atomic<std::uint64_t> cards_refused_{0};
  std::atomic<std::uint64_t> cards_throttled_{0};
};

}  // namespace health
