#include "support/utils/stop_blocked_producers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace utils {
namespace {

using namespace std::chrono_literals;

struct Drainable {
  std::atomic<int> begun{0};
  void BeginDrain() { ++begun; }
};

struct NotDrainable {
  int closed = 0;
  void Close() { ++closed; }
};

TEST(StopBlockedProducers, FiresOnceAfterTheDelay) {
  base::FakeClock clock;
  auto client = std::make_shared<Drainable>();
  ProducerWatchdog dog = StopBlockedProducers(client, clock);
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
  Drainable client;
  {
    ProducerWatchdog dog = StopBlockedProducersAfter(&client, 5s, clock);
    clock.Advance(4s);
  }  // leaving Close by any way out stops it
  clock.Advance(1h);
  EXPECT_EQ(client.begun, 0);
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(StopBlockedProducers, ClientsWithoutBeginDrainArmNothing) {
  base::FakeClock clock;
  auto plain = std::make_unique<NotDrainable>();
  ProducerWatchdog a = StopBlockedProducers(plain, clock);
  Drainable* missing = nullptr;
  ProducerWatchdog b = StopBlockedProducers(missing, clock);
  EXPECT_EQ(clock.PendingTimers(), 0u);
  clock.Advance(1h);
  EXPECT_EQ(plain->closed, 0);
}

TEST(StopBlockedProducers, RealClockFires) {
  Drainable client;
  ProducerWatchdog dog = StopBlockedProducersAfter(&client, 1ms);
  for (int i = 0; i < 2000 && client.begun == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(client.begun, 1);
}

}  // namespace
}  // namespace utils
