/*
 * Keeps the tick arithmetic apart from the waiting. Run sleeps on the stop signal until a tick,
 * runs the pass, then hands the time it ended to NextTick for the next tick. Once stopped,
 * SleepUntil returns false even for a tick already due, so no further pass starts.
 */
#include "internal/schedule/schedule.h"

#include <utility>

namespace schedule {

TickSchedule::TickSchedule(Clock::time_point start, Clock::duration period)
    : start_(start), period_(period), last_delivered_(start + period) {}

TickSchedule::Clock::time_point TickSchedule::NextTick(Clock::time_point pass_end) {
  // The division rounds down to the latest tick by pass_end. With start 0, period 60 and
  // last_delivered_ 180, an end at 310 gives 300; an end at 311 finds 300 already delivered and
  // gives 360.
  Clock::time_point latest_tick = start_ + ((pass_end - start_) / period_) * period_;
  if (latest_tick > last_delivered_) {
    // Ticks came during the pass: the first is kept, the rest dropped, and the next one due is
    // the first after latest_tick.
    last_delivered_ = latest_tick;
  } else {
    last_delivered_ += period_;
  }
  return last_delivered_;
}

void StopSignal::Stop() {
  locking::MutexLock lock(mutex_);
  stopped_ = true;
  stop_requested_.NotifyAll();
}

bool StopSignal::stopped() const {
  locking::MutexLock lock(mutex_);
  return stopped_;
}

bool StopSignal::SleepUntil(Clock::time_point time) const {
  locking::MutexLock lock(mutex_);
  while (!stopped_) {
    if (!stop_requested_.WaitUntil(mutex_, time)) return !stopped_;
  }
  return false;
}

ReminderLoop::ReminderLoop(TickSchedule::Clock::duration period, Pass pass)
    : period_(period), pass_(std::move(pass)) {}

void ReminderLoop::Run() {
  TickSchedule schedule(TickSchedule::Clock::now(), period_);
  TickSchedule::Clock::time_point tick = schedule.FirstTick();
  while (stop_.SleepUntil(tick)) {
    pass_(stop_);
    tick = schedule.NextTick(TickSchedule::Clock::now());
  }
}

}  // namespace schedule
