/*
 * Keeps the latest pass and the running totals under one mutex, and hands both out as copies.
 */
#include "internal/health/reminder_status.h"

namespace health {

void ReminderStatus::PassEnded(bool ok, const Cards& cards) {
  const Pass pass{
      .ended = clock_time::Now(), .ended_steady = std::chrono::steady_clock::now(), .ok = ok};
  // The clocks are read before the lock is taken; pass and totals then change together, so a
  // reader never finds half an update.
  locking::MutexLock lock(mutex_);
  last_pass_ = pass;
  ++(ok ? counts_.passes_ok : counts_.passes_failed);
  counts_.cards.sent += cards.sent;
  counts_.cards.refused += cards.refused;
  counts_.cards.failed += cards.failed;
  counts_.cards.throttled += cards.throttled;
}

std::optional<ReminderStatus::Pass> ReminderStatus::LastPass() const {
  locking::MutexLock lock(mutex_);
  return last_pass_;
}

ReminderStatus::Counts ReminderStatus::counts() const {
  locking::MutexLock lock(mutex_);
  return counts_;
}

}  // namespace health
