/*
 * Exercises a notifier that queues errors and hands them one at a time to a deliver function on
 * its own thread. Notify tells whether a report was taken: a text already waiting is merged, while
 * a full queue, a missing error or function, or a closed notifier gives false. Recorder can block
 * inside a delivery, which lets a test fill the queue behind it.
 */
#include "support/vendorerr/notifier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <vector>

#include "base/signal.h"

namespace vendorerr {
namespace {

using namespace std::chrono_literals;

// A deliver function that records texts and can be held inside a delivery.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> texts;
  base::Signal entered;
  base::Signal release;
  // Set before the first Notify, because the delivering thread reads it without the lock.
  bool hold = false;
  Notifier::Deliver Fn() {
    return [this](const base::Error& e) {
      {
        std::lock_guard lock(mu);
        texts.push_back(e.Text());
      }
      // Later deliveries close this again, which has to be harmless. Once release is closed, they
      // also pass the Wait below without blocking.
      entered.Close();
      if (hold) release.Wait();
    };
  }
  std::vector<std::string> Texts() {
    std::lock_guard lock(mu);
    return texts;
  }
};

TEST(Notifier, MergesWaitingTextsAndDeliversInOrder) {
  Recorder r;
  r.hold = true;
  Notifier n;
  ASSERT_TRUE(n.Notify(base::Error("first"), r.Fn()));
  // Without this wait "first" might still be in the queue, and the next Notify would merge with
  // it.
  ASSERT_TRUE(r.entered.WaitFor(base::Duration(5s)));   // "first" is being delivered
  EXPECT_TRUE(n.Notify(base::Error("first"), r.Fn()));  // no longer waiting: queued again
  EXPECT_TRUE(n.Notify(base::Error("second"), r.Fn()));
  EXPECT_TRUE(n.Notify(base::Error("second"), r.Fn()));  // merged
  r.release.Close();
  n.Flush();
  EXPECT_EQ(r.Texts(), (std::vector<std::string>{"first", "first", "second"}));
}

TEST(Notifier, HoldsEightAndRefusesTheRest) {
  Recorder r;
  r.hold = true;
  Notifier n;
  EXPECT_FALSE(n.Notify(std::optional<base::Error>(), r.Fn()));
  EXPECT_FALSE(n.Notify(base::Error("no deliver"), nullptr));
  ASSERT_TRUE(n.Notify(base::Error("blocking"), r.Fn()));
  ASSERT_TRUE(r.entered.WaitFor(base::Duration(5s)));
  // The limit counts waiting reports only. "blocking" has already left the queue, so 1 + 8 = 9 are
  // delivered in the end.
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(n.Notify(base::Error("e" + std::to_string(i)), r.Fn()));
  EXPECT_FALSE(n.Notify(base::Error("one too many"), r.Fn()));
  r.release.Close();
  n.Flush();
  EXPECT_EQ(r.Texts().size(), 9u);
}

TEST(Notifier, CloseStopsAndDropsWaitingReports) {
  {
    Notifier idle;
    idle.Flush();  // never started: returns at once
    idle.Close();
    EXPECT_FALSE(idle.Notify(base::Error("late"), [](const base::Error&) {}));
  }
  Recorder r;
  r.hold = true;
  Notifier n;
  ASSERT_TRUE(n.Notify(base::Error("slow"), r.Fn()));
  ASSERT_TRUE(r.entered.WaitFor(base::Duration(5s)));
  ASSERT_TRUE(n.Notify(base::Error("dropped"), r.Fn()));
  const auto start = std::chrono::steady_clock::now();
  n.Close();
  const auto took = std::chrono::steady_clock::now() - start;
  // Close gives the running delivery about a second and then returns even though it is still held.
  // The second Close must not wait that long again.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 5s);
  const auto again = std::chrono::steady_clock::now();
  n.Close();
  EXPECT_LT(std::chrono::steady_clock::now() - again, 500ms);
  EXPECT_FALSE(n.Notify(base::Error("after close"), r.Fn()));
  // Has to come before n is destroyed, since joining the thread would otherwise wait for a
  // delivery that cannot end.
  r.release.Close();
  n.Flush();  // the slow delivery ends; nothing else is delivered
  EXPECT_EQ(r.Texts(), std::vector<std::string>{"slow"});
}

TEST(Notifier, DeliverMayNotifyAgain) {
  // Declared before the notifier, so that its thread is joined before these go away.
  std::atomic<int> calls{0};
  base::Signal second;
  Notifier n;
  Notifier::Deliver fn = [&](const base::Error& e) {
    if (++calls == 1) {
      // Runs on the delivering thread, so it would deadlock if the notifier held its queue lock
      // during a delivery.
      EXPECT_TRUE(
          n.Notify(base::Error(e.Text() + " again"), [&](const base::Error&) { second.Close(); }));
    }
  };
  ASSERT_TRUE(n.Notify(base::Error("once"), fn));
  EXPECT_TRUE(second.WaitFor(base::Duration(5s)));
}

}  // namespace
}  // namespace vendorerr
