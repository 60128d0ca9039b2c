#include "internal/health/reminder_status.h"

namespace health {

void ReminderStatus::PassEnded(bool ok) {
  (ok ? passes_ok_ : passes_failed_).fetch_add(1, std::memory_order_relaxed);
  Pass pass{.ended = clock_time::Now(), .ended_steady = std::chrono::steady_clock::now(), .ok = ok};
  locking::MutexLock lock(mutex_);
  last_pass_ = pass;
}

std::optional<ReminderStatus::Pass> ReminderStatus::LastPass() const {
  locking::MutexLock lock(mutex_);
  return last_pass_;
}

ReminderStatus::Counts ReminderStatus::counts() const {
  constexpr auto kRelaxed = std::memory_order_relaxed;
  return {.passes_ok = passes_ok_.load(kRelaxed),
          .passes_failed = passes_failed_.load(kRelaxed),
          .cards_sent = cards_sent_.load(kRelaxed),
          .cards_refused = cards_refused_.load(kRelaxed),
          .cards_throttled = cards_throttled_.load(kRelaxed)};
}

}  // namespace health
