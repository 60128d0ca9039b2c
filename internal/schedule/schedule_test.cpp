#include "internal/schedule/schedule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <future>
#include <thread>
#include <vector>

#include "internal/locking/mutex.h"

namespace schedule {
namespace {

using std::chrono::milliseconds;

TEST(TickScheduleTest, KeepsOneMissedTickAndDropsTheRest) {
  using Seconds = std::chrono::seconds;
  const TickSchedule::Clock::time_point start{};
  auto at = [&](int seconds) { return start + Seconds(seconds); };
  TickSchedule schedule(start, Seconds(60));
  EXPECT_EQ(schedule.FirstTick(), at(60));

  struct {
    int pass_end;
    int next_tick;
  } passes[] = {
      {61, 120},   // on time: the next grid tick
      {121, 180},  //
      {310, 300},  // past the ticks at 240 and 300: one kept, so the next pass starts at once
      {311, 360},  // back on the grid, the dropped tick not made up
      {420, 420},  // ends on a tick: that tick was kept
      {425, 480},  //
      {545, 540},  // late again, and the pass that follows at once is late as well
      {601, 600},  //
      {602, 660},  //
  };
  for (const auto& pass : passes) {
    SCOPED_TRACE(pass.pass_end);
    EXPECT_EQ(schedule.NextTick(at(pass.pass_end)), at(pass.next_tick));
  }
}

// Records when each pass of a real loop starts and ends, relative to the start of Run.
class LoopRecorder {
 public:
  using Clock = std::chrono::steady_clock;
  struct Pass {
    Clock::duration start;
    Clock::duration end;
  };

  void Started() {
    locking::MutexLock lock(mutex_);
    passes_.push_back({Clock::now() - origin_, {}});
    ++running_;
    most_running_ = std::max(most_running_, running_);
    changed_.NotifyAll();
  }
  void Ended() {
    locking::MutexLock lock(mutex_);
    passes_.back().end = Clock::now() - origin_;
    --running_;
  }
  // Waits, at most ten seconds, for count passes to have started.
  bool WaitForPasses(std::size_t count) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    locking::MutexLock lock(mutex_);
    while (passes_.size() < count) {
      if (!changed_.WaitUntil(mutex_, deadline)) return passes_.size() >= count;
    }
    return true;
  }
  std::vector<Pass> passes() {
    locking::MutexLock lock(mutex_);
    return passes_;
  }
  int most_running() {
    locking::MutexLock lock(mutex_);
    return most_running_;
  }
  void ResetOrigin() { origin_ = Clock::now(); }

 private:
  locking::Mutex mutex_;
  locking::CondVar changed_;
  Clock::time_point origin_ = Clock::now();
  std::vector<Pass> passes_ GUARDED_BY(mutex_);
  int running_ GUARDED_BY(mutex_) = 0;
  int most_running_ GUARDED_BY(mutex_) = 0;
};

// Runs loop on a thread of its own; stopping and joining it is bounded.
class LoopThread {
 public:
  explicit LoopThread(ReminderLoop& loop)
      : loop_(loop), done_(std::async(std::launch::async, [&] { loop.Run(); })) {}
  ~LoopThread() { StopAndJoin(); }
  bool StopAndJoin() {
    loop_.Stop();
    return done_.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  }

 private:
  ReminderLoop& loop_;
  std::future<void> done_;
};

TEST(ReminderLoopTest, ALatePassIsFollowedAtOnceAndThenTheGridResumes) {
  constexpr milliseconds kPeriod(100);
  LoopRecorder recorder;
  std::size_t pass_count = 0;
  ReminderLoop loop(kPeriod, [&](const StopSignal&) {
    recorder.Started();
    // The first pass runs from the first tick past the second and the third.
    if (++pass_count == 1) std::this_thread::sleep_for(2 * kPeriod + kPeriod / 5);
    recorder.Ended();
  });
  recorder.ResetOrigin();
  LoopThread thread(loop);
  ASSERT_TRUE(recorder.WaitForPasses(4));
  ASSERT_TRUE(thread.StopAndJoin());

  std::vector<LoopRecorder::Pass> passes = recorder.passes();
  EXPECT_EQ(recorder.most_running(), 1);
  EXPECT_GE(passes[0].start, kPeriod);
  EXPECT_GE(passes[0].end, 3 * kPeriod);
  // One kept tick: the second pass starts at once, before the grid's next tick.
  EXPECT_GE(passes[1].start, passes[0].end);
  EXPECT_LT(passes[1].start, 4 * kPeriod);
  // The other missed tick is dropped: the passes after it wait for their ticks.
  EXPECT_GE(passes[2].start, 4 * kPeriod);
  EXPECT_GE(passes[3].start, 5 * kPeriod);
}

TEST(ReminderLoopTest, StopEndsTheWaitAndLetsARunningPassFinish) {
  {
    bool ran = false;
    ReminderLoop loop(std::chrono::hours(1), [&](const StopSignal&) { ran = true; });
    LoopThread thread(loop);
    EXPECT_TRUE(thread.StopAndJoin());
    EXPECT_FALSE(ran);
  }
  {
    LoopRecorder recorder;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    ReminderLoop loop(milliseconds(1), [&](const StopSignal&) {
      recorder.Started();
      released.wait();
      recorder.Ended();
    });
    LoopThread thread(loop);
    ASSERT_TRUE(recorder.WaitForPasses(1));
    loop.Stop();
    release.set_value();
    EXPECT_TRUE(thread.StopAndJoin());
    EXPECT_EQ(recorder.passes().size(), 1u);
  }
}

}  // namespace
}  // namespace schedule
