#pragma once

// What the reminder loop last did, for the health reply and the metrics: the end of its latest
// pass with its outcome, and running counts of passes and cards. The loop reports into it; the
// readers take copies. Every member may be called from any thread at once.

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
  // What became of the cards of a pass, or of every pass since the start.
  struct Cards {
    std::uint64_t sent = 0;       // the robot took them
    std::uint64_t refused = 0;    // refused for good
    std::uint64_t failed = 0;     // other failures: no reply, an error status
    std::uint64_t throttled = 0;  // held back by the robot's rate limit
  };
  struct Counts {
    std::uint64_t passes_ok = 0;
    std::uint64_t passes_failed = 0;  // could not list the due follow-ups
    Cards cards;
  };

  // A pass ended now, ok or failed, with what became of its cards.
  void PassEnded(bool ok, const Cards& cards) EXCLUDES(mutex_);

  // The latest pass, none before the first one ends.
  std::optional<Pass> LastPass() const EXCLUDES(mutex_);
  Counts counts() const EXCLUDES(mutex_);

 private:
  mutable locking::Mutex mutex_;
  std::optional<Pass> last_pass_ GUARDED_BY(mutex_);
  Counts counts_ GUARDED_BY(mutex_);
};

}  // namespace health
