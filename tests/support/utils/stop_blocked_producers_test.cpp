/*
 * Checks a watchdog that calls BeginDrain on a client when a delay runs out, unless it is stopped
 * or destroyed first. The fake clock makes the delay exact, and its count of pending timers tells
 * whether a watchdog was armed at all. Clients are handed over by smart or raw pointer, some
 * through a view.
 */
#include "support/utils/stop_blocked_producers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "support/fake_client.h"

namespace utils {
namespace {

using namespace std::chrono_literals;

struct Drains {
  std::atomic<int> begun{0};
  void BeginDrain() { ++begun; }
};

struct NotDrainable {
  int closed = 0;
  void Close() { ++closed; }
};

TEST(StopBlockedProducers, FiresOnceAfterTheDelay) {
  base::FakeClock clock;
  auto client = std::make_shared<Drains>();
  ProducerWatchdog dog = StopBlockedProducers(client, clock);
  // The default delay lies between these steps: nothing at 9 s, one drain by 11 s, and no repeat
  // an hour later.
  clock.Advance(9s);
  EXPECT_EQ(client->begun, 0);
  clock.Advance(2s);
  EXPECT_EQ(client->begun, 1);
  clock.Advance(1h);
  dog.Stop();  // after firing: no effect
  EXPECT_EQ(client->begun, 1);
}

TEST(StopBlockedProducers, StoppedInTimeNeverDrains) {
  base::FakeClock clock;
  Drains client;
  {
    ProducerWatchdog dog = StopBlockedProducersAfter(&client, 5s, clock);
    clock.Advance(4s);
  }  // leaving Close by any way out stops it
  clock.Advance(1h);
  EXPECT_EQ(client.begun, 0);
  // Stopping takes the timer off the clock; it does not stay behind to fire without effect.
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(StopBlockedProducers, ClientsWithoutBeginDrainArmNothing) {
  base::FakeClock clock;
  auto plain = std::make_unique<NotDrainable>();
  ProducerWatchdog a = StopBlockedProducers(plain, clock);
  // A null client is accepted and treated like one that cannot drain.
  Drains* missing = nullptr;
  ProducerWatchdog b = StopBlockedProducers(missing, clock);
  EXPECT_EQ(clock.PendingTimers(), 0u);
  clock.Advance(1h);
  EXPECT_EQ(plain->closed, 0);
}

// The view an adapter declared may lack BeginDrain; the client behind it has it.
TEST(StopBlockedProducers, BeginsDrainingAClientHeldThroughAnyView) {
  base::FakeClock clock;
  fakes::FakeClient client;
  // Four handles reach one client: three separate views, and observer, which is the sink's view
  // cast to another interface. Each arms a timer of its own, so the client records four calls.
  std::unique_ptr<RecordShipper> shipper = std::make_unique<fakes::FakeReceiptView>(client);
  std::unique_ptr<TrackerClient> tracked = std::make_unique<fakes::FakeReceiptView>(client);
  std::unique_ptr<Sink> sink = std::make_unique<fakes::FakeReceiptView>(client);
  auto* observer = dynamic_cast<ReceiptObserver*>(sink.get());
  ASSERT_NE(observer, nullptr);
  // The watchdogs must stay alive until the clock advances, since destroying one stops it.
  std::vector<ProducerWatchdog> dogs;
  dogs.push_back(StopBlockedProducers(shipper, clock));
  dogs.push_back(StopBlockedProducers(tracked, clock));
  dogs.push_back(StopBlockedProducers(sink, clock));
  dogs.push_back(StopBlockedProducers(observer, clock));
  EXPECT_EQ(clock.PendingTimers(), 4u);
  clock.Advance(11s);
  EXPECT_EQ(client.Calls(), std::vector<std::string>(4, "begin drain"));
  // A view of an object that cannot drain arms nothing.
  struct shipOnly final : RecordShipper {
    base::Expected<void> Ship(const vrxclient::MessagePtr&, base::Duration) override { return {}; }
  } plain;
  // The pointer type is the same as shipper's above; what differs is the object behind it, which
  // decides whether a timer is armed.
  RecordShipper* view = &plain;
  ProducerWatchdog none = StopBlockedProducers(view, clock);
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(StopBlockedProducers, RealClockFires) {
  Drains client;
  ProducerWatchdog dog = StopBlockedProducersAfter(&client, 1ms);
  for (int i = 0; i < 2000 && client.begun == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(client.begun, 1);
}

}  // namespace
}  // namespace utils
