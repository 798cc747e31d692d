/*
 * Checks when pushing to and popping from a bounded queue wait, and what ends the wait: room, an
 * item, a deadline, a cancelled context or Close. Calls that block run on a second thread, and the
 * test acts only once the fake clock reports a waiter, since time moved earlier could be missed.
 */
#include "base/bounded_queue.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;

// Waits (in real time) until a thread is blocked on the fake clock.
void awaitWaiter(const FakeClock& clock) {
  while (clock.Waiting() == 0) std::this_thread::sleep_for(1ms);
}

TEST(BoundedQueue, KeepsOrderRefusesWhenFullAndDrainsAfterClose) {
  FakeClock clock;
  Context ctx(clock);
  BoundedQueue<std::string> q(2);
  EXPECT_TRUE(q.TryPush("a"));
  EXPECT_TRUE(q.Push("b", ctx));
  EXPECT_FALSE(q.TryPush("c"));

  // The deadline is computed on the new thread. Advancing before it waits could set the deadline
  // 10 seconds after the new time, and the push would never end.
  auto late =
      std::async(std::launch::async, [&] { return q.Push("c", ctx, SatAdd(clock.Steady(), 10s)); });
  awaitWaiter(clock);
  clock.Advance(10s);
  EXPECT_FALSE(late.get()) << "a full queue placed an item after its wait";

  EXPECT_EQ(q.Pop(ctx), "a");
  q.Close();
  EXPECT_FALSE(q.TryPush("d"));
  EXPECT_FALSE(q.Push("d", ctx));
  EXPECT_EQ(q.Pop(ctx), "b") << "an item queued before Close is lost";
  // A closed, empty queue answers at once, with no deadline or cancellation needed.
  EXPECT_EQ(q.Pop(ctx), std::nullopt);
}

TEST(BoundedQueue, WaitsEndWithTheContextTheTimeOrClose) {
  FakeClock clock;
  CancelSource cancel{Context(clock)};
  BoundedQueue<int> q(1);
  auto timed = std::async(std::launch::async,
                          [&] { return q.Pop(cancel.GetContext(), SatAdd(clock.Steady(), 5s)); });
  awaitWaiter(clock);
  clock.Advance(5s);
  EXPECT_EQ(timed.get(), std::nullopt);

  // With no deadline given, only the cancellation can end this wait.
  auto cancelled = std::async(std::launch::async, [&] { return q.Pop(cancel.GetContext()); });
  awaitWaiter(clock);
  cancel.Cancel();
  EXPECT_EQ(cancelled.get(), std::nullopt);

  Context bg(clock);
  // Takes the only place, so that the next push has to wait.
  ASSERT_TRUE(q.TryPush(1));
  auto blocked = std::async(std::launch::async, [&] { return q.Push(2, bg); });
  awaitWaiter(clock);
  q.Close();
  EXPECT_FALSE(blocked.get());
}

// With no room at all, Push hands the item over: it returns once a taker has it, and takes it
// back when nobody did.
TEST(BoundedQueue, CapacityZeroHandsOver) {
  FakeClock clock;
  Context ctx(clock);
  BoundedQueue<int> q(0);
  EXPECT_FALSE(q.TryPush(1));

  auto pushed = std::async(std::launch::async, [&] { return q.Push(7, ctx); });
  awaitWaiter(clock);
  EXPECT_EQ(pushed.wait_for(50ms), std::future_status::timeout) << "returned before a taker came";
  EXPECT_EQ(q.Pop(ctx), 7);
  EXPECT_TRUE(pushed.get());

  auto unclaimed =
      std::async(std::launch::async, [&] { return q.Push(8, ctx, SatAdd(clock.Steady(), 1s)); });
  awaitWaiter(clock);
  clock.Advance(1s);
  EXPECT_FALSE(unclaimed.get());
  // The deadline is the present instant, so Pop looks once and does not block.
  EXPECT_EQ(q.Pop(ctx, clock.Steady()), std::nullopt) << "an item nobody took stayed queued";
}

}  // namespace
}  // namespace base
