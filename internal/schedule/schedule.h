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

// StopSignal is a request to stop that waiting work can sleep on: Stop is seen at once by every
// sleeper. Safe for concurrent use from any thread.
class StopSignal {
 public:
  using Clock = std::chrono::steady_clock;

  // Wakes every sleeper; later sleeps return at once. May be called more than once.
  void Stop() EXCLUDES(mutex_);
  bool stopped() const EXCLUDES(mutex_);
  // Sleeps until time; false when stopped first (or already).
  bool SleepUntil(Clock::time_point time) const EXCLUDES(mutex_);

 private:
  mutable locking::Mutex mutex_;
  mutable locking::CondVar stop_requested_;
  bool stopped_ GUARDED_BY(mutex_) = false;
};

// ReminderLoop runs pass on the thread that calls Run, once per tick of a TickSchedule that starts
// when Run is called: no pass at the start, the first one period later. Passes never overlap.
//
// The pass is handed the loop's stop signal: a long pass watches it and ends early once it is
// set. The loop owns pass and whatever it captures; what pass refers to must outlive Run. pass
// must not throw: the loop has no one to report a failure to, so a pass reports its own.
class ReminderLoop {
 public:
  using Pass = std::function<void(const StopSignal&)>;

  // period must be positive.
  ReminderLoop(TickSchedule::Clock::duration period, Pass pass);

  // Runs passes until Stop is called. Called at most once, from the thread that is to run them.
  void Run();
  // Ends Run: at once while it waits for a tick, else when the running pass has seen the stop
  // signal. May be called from any thread, more than once, and before Run too, which then
  // returns at once.
  void Stop() { stop_.Stop(); }

 private:
  const TickSchedule::Clock::duration period_;
  const Pass pass_;
  StopSignal stop_;
};

}  // namespace schedule
