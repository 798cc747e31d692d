#include "base/context.h"

#include <gtest/gtest.h>

#include <thread>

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

TEST(Clock, SaturatingArithmetic) {
  EXPECT_EQ(SatAdd(kMaxDuration, Duration(1)), kMaxDuration);
  EXPECT_EQ(SatMul(std::chrono::hours(1), int64_t(1) << 40), kMaxDuration);
  EXPECT_EQ(SatAdd(kForever, std::chrono::seconds(1)), kForever);
}

}  // namespace
}  // namespace base
