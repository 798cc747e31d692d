#include "base/periodic_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(PeriodicTimer, RunsEveryPeriodUntilStopped) {
  FakeClock clock;
  int runs = 0;
  PeriodicTimer t(clock, 10s, [&] { ++runs; });
  clock.Advance(9s);
  EXPECT_EQ(runs, 0);
  for (int i = 0; i < 3; ++i) clock.Advance(10s);
  EXPECT_EQ(runs, 3);
  t.Stop();
  t.Stop();
  clock.Advance(1h);
  EXPECT_EQ(runs, 3);
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(PeriodicTimer, DestroyedOrReplacedRunsNoMore) {
  FakeClock clock;
  int first = 0, second = 0;
  {
    PeriodicTimer t(clock, 1s, [&] { ++first; });
    clock.Advance(1s);
    t = PeriodicTimer(clock, 1s, [&] { ++second; });
    clock.Advance(1s);
  }
  clock.Advance(1h);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

// On the real clock's timer thread: once Stop returns, a run under way has finished.
TEST(PeriodicTimer, StopWaitsForARunUnderWay) {
  std::atomic<bool> running{false}, finished{false};
  PeriodicTimer t(Clock::Real(), 1ms, [&] {
    running = true;
    std::this_thread::sleep_for(20ms);
    finished = true;
  });
  for (int i = 0; i < 2000 && !running; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(running);
  t.Stop();
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace base
