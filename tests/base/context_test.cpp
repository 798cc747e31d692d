#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace base {
namespace {

TEST(Context, CancelInterruptsSleepWithTheFirstCause) {
  CancelSource src;
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    src.Cancel(Error("stopping"));
    src.Cancel(Error("second"));
  });
  Expected<void> r = src.GetContext().Sleep(std::chrono::hours(1));
  t.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "stopping");
}

TEST(Context, DeadlineOnAFakeClock) {
  FakeClock clock;
  Context root(clock);
  Context ctx = root.WithTimeout(std::chrono::hours(2));
  std::thread t([&] {
    while (clock.PendingTimers() == 0) std::this_thread::yield();
    clock.Advance(std::chrono::hours(3));
  });
  Expected<void> r = ctx.Sleep(std::chrono::hours(10));
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded));
  EXPECT_EQ(ctx.Remaining(), Duration::zero());
}

TEST(FakeClock, ATimerWhoseCapturesCancelATimerWhenTheyGoDoesNotStallAdvance) {
  // A callback that holds the last copy of a context: the context's destruction cancels its
  // deadline timer on the same clock, after the callback has run.
  FakeClock clock;
  struct CancelsWhenGone {
    FakeClock* clock;
    TimerId other;
    ~CancelsWhenGone() { clock->Cancel(other); }
  };
  const TimerId other = clock.Schedule(clock.Steady() + std::chrono::hours(5), [] {});
  auto held = std::make_shared<CancelsWhenGone>(CancelsWhenGone{&clock, other});
  clock.Schedule(clock.Steady() + std::chrono::hours(1), [held] {});
  held.reset();
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread([&clock, done] {
    clock.Advance(std::chrono::hours(2));
    done->store(true);
  }).detach();  // a stalled Advance must fail the test, not hang it
  for (int i = 0; i < 500 && !done->load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(done->load());
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(FakeClock, AWaiterThatTimeReleasedNoLongerCountsAsWaitingBeforeItWakes) {
  FakeClock clock;
  std::mutex m;
  std::condition_variable cv;
  std::atomic<bool> met{true};
  const Instant deadline = clock.Steady() + std::chrono::seconds(10);
  std::thread waiter([&] {
    std::unique_lock lock(m);
    met = clock.WaitUntil(cv, lock, deadline, [] { return false; });
  });
  for (int i = 0; i < 60'000 && clock.Waiting() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  {
    // Holding the waiter's lock keeps it from waking: only the clock can tell it is released.
    std::lock_guard hold(m);
    EXPECT_EQ(clock.Waiting(), 1u);
    clock.Advance(std::chrono::seconds(9));
    EXPECT_EQ(clock.Waiting(), 1u);
    clock.Advance(std::chrono::seconds(1));
    EXPECT_EQ(clock.Waiting(), 0u);
  }
  waiter.join();
  EXPECT_FALSE(met);
  EXPECT_EQ(clock.Waiting(), 0u);
}

TEST(Context, ChildrenFollowTheirParent) {
  CancelSource parent;
  Context child = parent.GetContext().WithTimeout(std::chrono::hours(1));
  bool called = false;
  Subscription sub = child.OnDone([&] { called = true; });
  parent.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(called);
  EXPECT_TRUE(child.Err()->Is(ErrCancelled));

  // A context derived from a temporary one still hears its grandparent.
  CancelSource root;
  Context grandchild =
      root.GetContext().WithTimeout(std::chrono::hours(1)).WithTimeout(std::chrono::hours(2));
  root.Cancel(Error("stopped"));
  EXPECT_TRUE(grandchild.Done());
  EXPECT_EQ(grandchild.Err()->Text(), "stopped");
}

TEST(Context, WaitOnAContextThatIsAlreadyDoneReturnsAtOnce) {
  CancelSource src;
  src.Cancel();
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock lock(m);
  EXPECT_FALSE(src.GetContext().Wait(cv, lock, [] { return false; }));
  EXPECT_TRUE(lock.owns_lock());
  EXPECT_FALSE(src.GetContext().Sleep(std::chrono::hours(1)));
}

// Threads that take one token with Wait, as a queue with one free place or one lookup at a
// time do: a wait that returns true must leave its condition true under the lock, even though
// the wait lets go of the lock on its way out, or two threads take the one token.
TEST(Context, AWaitThatReturnsTrueLeavesItsConditionHeld) {
  std::mutex m;
  std::condition_variable cv;
  int free = 1;
  int takenWithoutToken = 0;
  const Context ctx;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        std::unique_lock lock(m);
        if (!ctx.Wait(cv, lock, [&] { return free > 0; })) continue;
        if (free <= 0) ++takenWithoutToken;
        --free;
        lock.unlock();
        lock.lock();
        ++free;
        cv.notify_all();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(takenWithoutToken, 0);
  EXPECT_EQ(free, 1);
}

TEST(Clock, SaturatingArithmetic) {
  EXPECT_EQ(SatAdd(kMaxDuration, Duration(1)), kMaxDuration);
  EXPECT_EQ(SatMul(std::chrono::hours(1), int64_t(1) << 40), kMaxDuration);
  EXPECT_EQ(SatAdd(kForever, std::chrono::seconds(1)), kForever);
}

}  // namespace
}  // namespace base
