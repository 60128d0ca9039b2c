#include "internal/throttle/failure_brake.h"

#include <gtest/gtest.h>

#include <string>

namespace throttle {
namespace {

using std::chrono::minutes;

const Instant kStart = Instant() + std::chrono::hours(1);

TEST(FailureBrakeTest, FreeFailuresThenDoublingDelaysUpToTheLongest) {
  FailureBrake brake;
  Instant now = kStart;
  // The wait after each failure in a row: five free, then 1, 2, 4 ... seconds, at most a minute.
  const int expected[] = {0, 0, 0, 0, 0, 1, 2, 4, 8, 16, 32, 60, 60, 60};
  for (int seconds : expected) {
    ASSERT_EQ(brake.Wait("ann", now), Seconds(0));
    brake.Failed("ann", now);
    EXPECT_EQ(brake.Wait("ann", now), Seconds(seconds));
    now += Seconds(seconds);
  }
  EXPECT_EQ(brake.Wait("bob", now), Seconds(0)) << "another key is not held back";
}

TEST(FailureBrakeTest, WaitsRoundUpAndEnd) {
  FailureBrake brake({.free_failures = 0, .first_delay = Seconds(2)});
  brake.Failed("ann", kStart);
  EXPECT_EQ(brake.Wait("ann", kStart + std::chrono::milliseconds(100)), Seconds(2));
  EXPECT_EQ(brake.Wait("ann", kStart + std::chrono::milliseconds(1100)), Seconds(1));
  EXPECT_EQ(brake.Wait("ann", kStart + Seconds(2)), Seconds(0));
}

TEST(FailureBrakeTest, SuccessAndTimeForgetFailures) {
  FailureBrake brake({.free_failures = 1});
  brake.Failed("ann", kStart);
  brake.Succeeded("ann");
  brake.Failed("ann", kStart);
  EXPECT_EQ(brake.Wait("ann", kStart), Seconds(0)) << "the success started the count again";

  brake.Failed("ann", kStart);
  EXPECT_EQ(brake.Wait("ann", kStart), Seconds(1));
  const Instant later = kStart + minutes(15);
  brake.Failed("ann", later);
  EXPECT_EQ(brake.Wait("ann", later), Seconds(0)) << "failures a quarter hour old are forgotten";
}

TEST(FailureBrakeTest, AFloodOfKeysStaysWithinCapacityAndKeepsTheKeysHeldBack) {
  FailureBrake brake({.free_failures = 1, .capacity = 64});
  Instant now = kStart;
  for (int i = 0; i < 3; ++i) brake.Failed("target", now);
  ASSERT_EQ(brake.Wait("target", now), Seconds(2));
  for (int i = 0; i < 10000; ++i) {
    brake.Failed("flood-" + std::to_string(i), now);
    ASSERT_LE(brake.size(), 64U);
  }
  EXPECT_EQ(brake.Wait("target", now), Seconds(2));

  // When every key is held back, the ones whose wait ends soonest go first.
  for (int i = 0; i < 200; ++i) {
    now += std::chrono::milliseconds(1);
    const std::string key = "braked-" + std::to_string(i);
    brake.Failed(key, now);
    brake.Failed(key, now);
    ASSERT_LE(brake.size(), 64U);
  }
  EXPECT_GT(brake.Wait("braked-199", now), Seconds(0));
}

TEST(LoginBrakeTest, NameAndAddressAreCountedApart) {
  LoginBrake brake({.free_failures = 2}, {.free_failures = 4});
  // Three names from one address: the address has failures left, no name is held back.
  for (const char* name : {"ann", "bob", "cid"}) brake.Failed(name, "10.0.0.1", kStart);
  EXPECT_EQ(brake.Wait("dan", "10.0.0.1", kStart), Seconds(0));
  // One name from three addresses: the name is held back everywhere, the addresses are not.
  for (const char* address : {"10.0.0.2", "10.0.0.3", "10.0.0.4"}) {
    brake.Failed("eve", address, kStart);
  }
  EXPECT_EQ(brake.Wait("eve", "10.0.0.9", kStart), Seconds(1));
  EXPECT_EQ(brake.Wait("fay", "10.0.0.2", kStart), Seconds(0));
  // Two more from the first address hold back every name tried from there.
  brake.Failed("ann", "10.0.0.1", kStart);
  brake.Failed("bob", "10.0.0.1", kStart);
  EXPECT_EQ(brake.Wait("gus", "10.0.0.1", kStart), Seconds(1));
}

TEST(LoginBrakeTest, AnAttackerCannotHoldBackANameWhereItLoggedInBefore) {
  LoginBrake brake({.free_failures = 1}, {.free_failures = 100});
  brake.Succeeded("ann", "10.0.0.1", kStart);
  for (int i = 0; i < 20; ++i) brake.Failed("ann", "192.0.2.7", kStart);
  EXPECT_EQ(brake.Wait("ann", "192.0.2.7", kStart), Seconds(60));
  EXPECT_EQ(brake.Wait("ann", "10.0.0.1", kStart), Seconds(0));
  EXPECT_EQ(brake.Wait("ann", "10.0.0.2", kStart + Seconds(60)), Seconds(0))
      << "held back a minute at most";

  brake.Succeeded("ann", "10.0.0.1", kStart);
  EXPECT_EQ(brake.Wait("ann", "192.0.2.7", kStart), Seconds(0)) << "the success forgot the name";
}

}  // namespace
}  // namespace throttle
