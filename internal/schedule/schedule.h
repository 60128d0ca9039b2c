#pragma once

// The schedule of a periodic task: when its next run falls, and the loop that runs it. The loop
// knows nothing of what it runs; the task is handed in as a function.

#include <chrono>
#include <functional>

#include "internal/locking/mutex.h"

namespace schedule {

// TickSchedule is the tick grid of a loop started at start, with ticks at start + k * period for
// k >= 1, seen by a reader that is busy with a pass from time to time. A tick that comes during
// a pass is kept, one at most, and the other missed ticks are dropped: a late pass is followed
// at once by one more, and then the passes keep to the grid.
//
// A plain value: it does no waiting of its own and is not safe for concurrent use.
class TickSchedule {
 public:
  using Clock = std::chrono::steady_clock;

  // period must be positive.
  TickSchedule(Clock::time_point start, Clock::duration period);

  // The tick the first pass waits for.
  Clock::time_point FirstTick() const { return start_ + period_; }
  // The tick the next pass waits for, given when the last pass ended. A tick at or before
  // pass_end was kept during the pass: the next pass starts at once.
  Clock::time_point NextTick(Clock::time_point pass_end);

 private:
  Clock::time_point start_;
  Clock::duration period_;
  Clock::time_point last_delivered_;
};

// ReminderLoop runs pass on the thread that calls Run, once per tick of a TickSchedule that starts
// when Run is called: no pass at the start, the first one period later. Passes never overlap.
//
// The loop owns pass and whatever it captures; what pass refers to must outlive Run. pass must
// not throw: the loop has no one to report a failure to, so a pass reports its own.
class ReminderLoop {
 public:
  // period must be positive.
  ReminderLoop(TickSchedule::Clock::duration period, std::function<void()> pass);

  // Runs passes until Stop is called. Called at most once, from the thread that is to run them.
  void Run();
  // Ends Run: at once while it waits for a tick, else when the running pass is over. May be
  // called from any thread, more than once, and before Run too, which then returns at once.
  void Stop() EXCLUDES(mutex_);

 private:
  // Waits for tick; false when stopped first.
  bool WaitFor(TickSchedule::Clock::time_point tick) EXCLUDES(mutex_);

  const TickSchedule::Clock::duration period_;
  const std::function<void()> pass_;
  locking::Mutex mutex_;
  locking::CondVar stop_requested_;
  bool stopped_ GUARDED_BY(mutex_) = false;
};

}  // namespace schedule
