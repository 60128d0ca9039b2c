#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "internal/handlers/followup_handler.h"

namespace handlers {

// One reminder pass as the loop runs it: a failure to list the due follow-ups becomes the log
// line "Error checking notifications: <message>" on standard error.
void RunReminderPass(const FollowUpHandler& handler);

// TickSchedule is the tick grid of a loop started at start, with ticks at start + k * period for
// k >= 1, seen by a reader that is busy with a pass from time to time. A tick that comes during
// a pass is kept, one at most, and the other missed ticks are dropped: a late pass is followed
// at once by one more, and then the passes keep to the grid.
class TickSchedule {
 public:
  using Clock = std::chrono::steady_clock;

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
// when Run is called. Passes never overlap. pass must not throw.
class ReminderLoop {
 public:
  ReminderLoop(TickSchedule::Clock::duration period, std::function<void()> pass);

  // Runs passes until Stop is called.
  void Run();
  // Ends Run: at once while it waits for a tick, else when the running pass is over. May be
  // called from any thread, before Run too.
  void Stop();

 private:
  // Waits for tick; false when stopped first.
  bool WaitFor(TickSchedule::Clock::time_point tick);

  TickSchedule::Clock::duration period_;
  std::function<void()> pass_;
  std::mutex mutex_;
  std::condition_variable stop_requested_;
  bool stopped_ = false;
};

}  // namespace handlers
