/*
 * Drives an AdapterSet with fake adapters that merely count their closes, to pin down when the set
 * reports a stop, which adapters it closes and what it does once closing has begun. A test tracks
 * adapters on the fixture's shared stopped signal or on a private one, closes signals or the set,
 * then looks at WatchDone, Stopped() and the count.
 */
#include "host/adapter_set.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace host {
namespace {

using std::chrono::milliseconds;

class FakeAdapter : public utils::VRXClient {
 public:
  explicit FakeAdapter(std::atomic<int>* closes, bool fail = false)
      : closes_(closes), fail_(fail) {}
  base::Expected<void> Close() override {
    ++*closes_;
    if (fail_) return base::Error("flush failed");
    return {};
  }

 private:
  std::atomic<int>* closes_;
  bool fail_;
};

struct Fixture {
  // Adapters keep a pointer to this counter, so it stands before the set and is destroyed after
  // it.
  std::atomic<int> closes{0};
  std::shared_ptr<AdapterSet> set = AdapterSet::Make();
  std::shared_ptr<base::Signal> stopped = base::Signal::Make();

  std::shared_ptr<TrackedAdapter> track(bool fail = false,
                                        std::shared_ptr<base::Signal> sig = nullptr) {
    return set->Track({std::make_unique<FakeAdapter>(&closes, fail), sig ? sig : stopped});
  }
};

TEST(AdapterSet, AdapterStoppingByItselfIsReported) {
  Fixture f;
  auto a = f.track();
  auto b = f.track(false, base::Signal::Make());
  EXPECT_FALSE(f.set->Stopped().Done());
  f.stopped->Close();
  // Checked without any wait, so the set has to react within the signal's Close.
  EXPECT_TRUE(a->WatchDone->IsClosed());
  EXPECT_TRUE(f.set->Stopped().Done());
  EXPECT_FALSE(b->WatchDone->IsClosed());
}

TEST(AdapterSet, AdapterStoppedBeforeItWasTracked) {
  Fixture f;
  f.stopped->Close();
  auto a = f.track();
  EXPECT_TRUE(a->WatchDone->IsClosed());
  EXPECT_TRUE(f.set->Stopped().Done());
}

TEST(AdapterSet, UntrackedAdapterStopsQuietly) {
  Fixture f;
  auto a = f.track();
  EXPECT_TRUE(f.set->Untrack(a));
  EXPECT_FALSE(f.set->Untrack(a));
  EXPECT_FALSE(f.set->Untrack(nullptr));
  f.stopped->Close();
  // The watch still ends, but the stop is no longer reported.
  EXPECT_TRUE(a->WatchDone->IsClosed());
  EXPECT_FALSE(f.set->Stopped().Done());
  ASSERT_TRUE(f.set->CloseAll());
  EXPECT_EQ(f.closes, 0);  // no longer the set's to close
}

TEST(AdapterSet, CloseAllClosesEveryAdapterAndJoinsErrors) {
  Fixture f;
  f.track();
  f.track(true);
  f.track(true);
  auto r = f.set->CloseAll();
  // A failing Close does not keep the remaining adapters from being closed.
  EXPECT_EQ(f.closes, 3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "flush failed\nflush failed");

  // Closing: a late start is closed at once, and nothing can be taken out.
  auto late = f.track();
  EXPECT_EQ(f.closes, 4);
  EXPECT_TRUE(late->WatchDone->IsClosed());
  EXPECT_FALSE(f.set->Untrack(late));
  // Adapters that stop during shutdown report nothing.
  f.stopped->Close();
  EXPECT_FALSE(f.set->Stopped().Done());
}

TEST(AdapterSet, CloseAllWaitsForAReloadInProgress) {
  Fixture f;
  f.track();
  std::unique_lock swap(f.set->SwapLock());
  std::atomic<bool> closed{false};
  std::thread shutdown([&] {
    (void)f.set->CloseAll();
    closed = true;
  });
  // Gives the thread time to go as far as it can; a slow start cannot fail the checks below.
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_FALSE(closed);
  EXPECT_EQ(f.closes, 0);
  // Tracked before the lock is released, so the shutdown closes it as well: 1 + 1 = 2 closes.
  f.track(false, base::Signal::Make());  // what the reload started
  swap.unlock();
  shutdown.join();
  EXPECT_EQ(f.closes, 2);
}

}  // namespace
}  // namespace host
