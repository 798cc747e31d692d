#include "adapters/local/simulator/simulator_adapter.h"

#include <gtest/gtest.h>

#include <thread>

#include "adapters/local/fed_source.h"
#include "adapters/local/simulator/event_time.h"
#include "support/fake_client.h"

namespace vrx_simulator {
namespace {

using namespace std::chrono_literals;
using fakes::FakeClient;
using fakes::FakeView;
using testing_support::FedSource;

TEST(EventTimeOf, ReadsOnlyAnIntegerRoutingEventTime) {
  struct Case {
    const char* line;
    std::optional<int64_t> want;
  };
  const std::vector<Case> cases = {
      {R"({"routing":{"event_time":1700000000123},"x":[1,2]})", 1700000000123},
      {R"({"routing":{"event_time":-5}})", -5},
      {R"({"other":1})", 0},
      {R"({"routing":null})", 0},
      {R"({"routing":{"event_time":null}})", 0},
      {"null", 0},
      {"not json", std::nullopt},
      {R"({"routing":{"event_time":1.5}})", std::nullopt},
      {R"({"routing":{"event_time":1e5}})", std::nullopt},
      {R"({"routing":{"event_time":"5"}})", std::nullopt},
      {R"({"routing":{"event_time":18446744073709551615}})", std::nullopt},
      {R"({"routing":5})", std::nullopt},
      {"[1]", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EventTimeOf(c.line), c.want) << c.line;
  }
}

struct Harness {
  base::FakeClock clock;
  base::Context ctx{clock};
  FakeClient fake;  // outlives the adapter, which holds it as its sink
  FakeClient* client = &fake;
  std::shared_ptr<FedSource> input = std::make_shared<FedSource>();
  std::unique_ptr<SimulatorAdapter> adapter;
  std::shared_ptr<base::Signal> stopped;

  explicit Harness(bool paced, bool withInput = true, bool blockShips = false) {
    SimulatorConfig conf;
    conf.IsReplayTiming = paced;
    fake.BlockUntilDrain = blockShips;
    adapter = std::make_unique<SimulatorAdapter>(
        ctx, std::move(conf), std::make_unique<FakeView>(fake),
        withInput ? std::shared_ptr<utils::ByteSource>(input) : nullptr);
    stopped = adapter->Start();
  }
  int64_t nowMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now().time_since_epoch())
        .count();
  }
  // Moves the fake clock in small steps until n records were shipped or `limit` passed.
  // Moves the clock only while the adapter sleeps on it, so that no record leaves a step late
  // because the clock ran on while the adapter was still shipping the one before.
  void advanceUntilShipped(size_t n, base::Duration step, base::Duration limit) {
    const auto giveUp = std::chrono::steady_clock::now() + 60s;
    for (base::Duration moved{0}; moved < limit && client->ShippedRecords().size() < n &&
                                  std::chrono::steady_clock::now() < giveUp;) {
      std::this_thread::sleep_for(1ms);
      if (clock.Waiting() == 0) continue;
      clock.Advance(step);
      moved += step;
    }
  }
};

std::string eventAt(int64_t ms) {
  return R"({"routing":{"event_time":)" + std::to_string(ms) + "}}\n";
}

TEST(SimulatorAdapter, EvenlySpacedEventsLeaveEvenlySpaced) {
  Harness h(true);
  const int64_t start = h.nowMs() - 3'600'000;  // recorded an hour ago
  for (int i = 0; i < 5; ++i) h.input->Feed(eventAt(start + i * 10'000));
  h.input->Finish();
  h.advanceUntilShipped(5, 100ms, 120s);
  ASSERT_TRUE(h.stopped->WaitFor(10s));
  auto shipped = h.client->ShippedRecords();
  ASSERT_EQ(shipped.size(), 5u);
  for (size_t i = 1; i < shipped.size(); ++i) {
    const int64_t gap = static_cast<int64_t>(shipped[i].Msg->TimestampMs) -
                        static_cast<int64_t>(shipped[i - 1].Msg->TimestampMs);
    EXPECT_GE(gap, 10'000) << "record " << i;
    EXPECT_LE(gap, 10'200) << "record " << i;
    EXPECT_EQ(shipped[i].Timeout, 600s);
  }
}

TEST(SimulatorAdapter, UnpacedLinesGoAtOnceAndLeaveThePaceAlone) {
  Harness h(true);
  const int64_t start = h.nowMs() - 60'000;
  h.input->Feed(eventAt(start));
  h.input->Feed("plain text\n");         // not JSON: no pacing
  h.input->Feed(eventAt(start - 5000));  // earlier than the last paced one: no pacing
  h.input->Feed(eventAt(start + 2000));  // paced against the first line
  h.input->Finish();
  ASSERT_TRUE(h.client->WaitShipped(3));
  const int64_t t0 = static_cast<int64_t>(h.client->ShippedRecords()[0].Msg->TimestampMs);
  EXPECT_EQ(h.client->ShippedRecords()[2].Msg->TimestampMs, static_cast<uint64_t>(t0));
  h.advanceUntilShipped(4, 100ms, 10s);
  ASSERT_TRUE(h.stopped->WaitFor(10s));
  auto shipped = h.client->ShippedRecords();
  ASSERT_EQ(shipped.size(), 4u);
  const int64_t gap = static_cast<int64_t>(shipped[3].Msg->TimestampMs) - t0;
  EXPECT_GE(gap, 2000);
  EXPECT_LE(gap, 2200);
}

TEST(SimulatorAdapter, CloseEndsAWaitForAnEventAnHourAhead) {
  Harness h(true);
  // One read brings both lines: the second waits for its time an hour ahead.
  h.input->Feed(eventAt(h.nowMs() - 1000) + eventAt(h.nowMs() + 3'600'000));
  ASSERT_TRUE(h.client->WaitShipped(1));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(h.adapter->Close());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_TRUE(h.stopped->IsClosed());
  EXPECT_EQ(h.client->Texts().size(), 2u);  // the waiting line is still shipped
  EXPECT_EQ(h.client->Calls(), (std::vector<std::string>{"drain 60", "close"}));
}

TEST(SimulatorAdapter, ABlockedShipIsReleasedTenSecondsIntoClose) {
  Harness h(false, true, true);
  h.input->Feed("stuck\n");
  ASSERT_TRUE(h.client->WaitAttempts(1));  // the reader now waits in Ship for room
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    EXPECT_TRUE(h.adapter->Close());
    closed = true;
  });
  std::this_thread::sleep_for(50ms);
  h.clock.Advance(9s);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(closed);
  h.clock.Advance(1s);
  closer.join();
  EXPECT_EQ(h.client->Calls(), (std::vector<std::string>{"begin drain", "drain 60", "close"}));
}

TEST(SimulatorAdapter, WithoutPacingOrInput) {
  {
    Harness h(false);
    h.input->Feed(eventAt(h.nowMs() + 3'600'000) + "\nb");
    h.input->Finish();
    ASSERT_TRUE(h.stopped->WaitFor(10s));  // no pacing: nothing waits for the future time
    EXPECT_EQ(h.client->Texts().size(), 2u);
  }
  {
    Harness h(false, false);  // neither a file nor a reader: ends at once
    ASSERT_TRUE(h.stopped->WaitFor(10s));
    EXPECT_TRUE(h.client->Texts().empty());
  }
}

}  // namespace
}  // namespace vrx_simulator
