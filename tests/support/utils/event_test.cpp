/*
 * Checks that a set event releases threads already waiting and calls made later, and that a timed
 * wait follows the clock the event was built with. One thread waits while another sets the event
 * or advances the clock, and each helper thread is joined before the event it uses goes out of
 * scope.
 */
#include "support/utils/event.h"

#include <gtest/gtest.h>

#include <thread>

namespace utils {
namespace {

using namespace std::chrono_literals;

TEST(Event, WaitForSeesASetAtOnceOrWhenItHappens) {
  auto ev = NewEvent();
  ev->Set();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(ev->WaitFor(10s));
  // Far below the 10s limit, so a wait that merely ran out could not pass.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);

  ev->Clear();
  EXPECT_FALSE(ev->IsSet());
  std::thread setter([&] {
    std::this_thread::sleep_for(50ms);
    ev->Set();
  });
  t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(ev->WaitFor(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  setter.join();
}

TEST(Event, WaitForTimesOutOnTheEventsClock) {
  base::FakeClock clock;
  Event ev(clock);
  std::thread advancer([&] {
    // Advance only once the waiter has started waiting on the fake clock.
    std::this_thread::sleep_for(20ms);
    clock.Advance(1h);
  });
  EXPECT_FALSE(ev.WaitFor(1h));
  advancer.join();
}

TEST(Event, SetAndClearAreIdempotent) {
  Event ev;
  ev.Clear();
  EXPECT_FALSE(ev.IsSet());
  ev.Set();
  ev.Set();
  EXPECT_TRUE(ev.IsSet());
  ev.Wait();  // returns at once
  ev.Clear();
  EXPECT_FALSE(ev.WaitFor(1ms));
}

TEST(Event, ASetReleasesWaitersEvenIfClearedAgainAtOnce) {
  Event ev;
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&, i] {
      if (i % 2 == 0) {
        ev.Wait();
        ++released;
      } else if (ev.WaitFor(30s)) {
        ++released;
      }
    });
  }
  // Gives the four threads time to block. One that began waiting after Clear would miss the set,
  // and its Wait would keep join from returning.
  std::this_thread::sleep_for(50ms);
  ev.Set();
  ev.Clear();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(released.load(), 4);
}

}  // namespace
}  // namespace utils
