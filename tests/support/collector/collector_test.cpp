#include "support/collector/collector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "lib/vrxclient/errors.h"
#include "support/collector/history.h"
#include "support/fake_client.h"
#include "support/utils/close_vrx.h"
#include "support/utils/persistent_failure.h"

namespace collector {
namespace {

using namespace std::chrono_literals;
using fakes::FakeClient;
using fakes::FakeView;

// What the callbacks heard, in order.
struct Heard {
  std::mutex mu;
  std::vector<std::string> debug, warnings, errors;
  std::vector<base::Error> errorValues;
  base::Duration deliveryTime{0};  // how long OnError takes
  vrxclient::ClientOptions Options() {
    vrxclient::ClientOptions o;
    o.DebugLog = [this](const std::string& s) { add(debug, s); };
    o.OnWarning = [this](const std::string& s) { add(warnings, s); };
    o.OnError = [this](const base::Error& e) {
      std::this_thread::sleep_for(deliveryTime);
      std::lock_guard lk(mu);
      errors.push_back(e.Text());
      errorValues.push_back(e);
    };
    return o;
  }
  void add(std::vector<std::string>& v, const std::string& s) {
    std::lock_guard lk(mu);
    v.push_back(s);
  }
  std::vector<std::string> Errors() {
    std::lock_guard lk(mu);
    return errors;
  }
};

Settings testSettings() {
  Settings s;
  s.Name = "test";
  s.FailureText = "Test API unavailable";
  s.ConfirmInterval = [](base::SysTime) -> base::Duration { return 30s; };
  s.Admit = {.Attempt = 250ms, .Limit = 3610s, .WarnAfter = 10s};
  return s;
}

struct Fixture {
  base::FakeClock clock;
  base::Context ctx{clock};
  std::shared_ptr<FakeClient> state = std::make_shared<FakeClient>();
  Heard heard;
  std::unique_ptr<Collector> c;
  explicit Fixture(Settings s = testSettings(), base::Duration deliveryTime = {}) {
    heard.deliveryTime = deliveryTime;
    auto made =
        Collector::New(ctx, std::move(s), std::make_unique<FakeView>(state), heard.Options());
    EXPECT_TRUE(made.has_value());
    c = std::move(*made);
  }
  // Moves the fake clock along until `done` holds.
  template <class Pred>
  void advanceUntil(Pred done, base::Duration step) {
    for (int i = 0; i < 20000 && !done(); ++i) {
      clock.Advance(step);
      std::this_thread::sleep_for(1ms);
    }
  }
};

TEST(Collector, AdmitRidesOutAFullWindowWithinItsLimit) {
  {
    Fixture f;
    int refusals = 2;
    f.state->Outcome = [&](const vrxclient::MessagePtr&,
                           base::Duration) -> std::optional<base::Error> {
      if (refusals-- > 0) return base::Error(vrxclient::ErrBufferFull);
      return std::nullopt;
    };
    std::optional<base::Expected<acktrack::ACKDependency>> got;
    std::thread t([&] { got = f.c->Admit(std::make_shared<vrxclient::protocol::DataMessage>()); });
    f.advanceUntil([&] { return f.state->AttemptCount() >= 3; }, 250ms);
    t.join();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->Index(), 1u);
    EXPECT_TRUE(f.heard.warnings.empty());  // under 10 s of waiting
  }
  {
    // Never any room: "buffer full" once 3,610 s have passed, warned about once.
    Fixture f;
    f.state->Outcome = [](const vrxclient::MessagePtr&,
                          base::Duration) -> std::optional<base::Error> {
      return base::Error(vrxclient::ErrBufferFull);
    };
    std::atomic<bool> done{false};
    std::optional<base::Expected<acktrack::ACKDependency>> got;
    const base::Instant start = f.clock.Steady();
    std::thread t([&] {
      got = f.c->Admit(std::make_shared<vrxclient::protocol::DataMessage>());
      done = true;
    });
    f.advanceUntil([&] { return done.load(); }, 5s);
    t.join();
    ASSERT_FALSE(got->has_value());
    EXPECT_TRUE(got->error().Is(vrxclient::ErrBufferFull));
    EXPECT_GE(f.clock.Steady() - start, 3610s);
    EXPECT_EQ(f.heard.warnings, std::vector<std::string>{"stream falling behind"});
  }
  {
    // Fixed pauses and no limit, warned at the first refusal: the other collectors' forms.
    Settings s = testSettings();
    s.Admit = {.Attempt = 1s, .Pause = 10ms, .Limit = std::nullopt, .WarnAfter = 0s};
    Fixture f(s);
    int refusals = 3;
    f.state->Outcome = [&](const vrxclient::MessagePtr&,
                           base::Duration) -> std::optional<base::Error> {
      if (refusals-- > 0) return base::Error(vrxclient::ErrBufferFull);
      return std::nullopt;
    };
    std::optional<base::Expected<acktrack::ACKDependency>> got;
    const base::Instant start = f.clock.Steady();
    std::thread t([&] { got = f.c->Admit(std::make_shared<vrxclient::protocol::DataMessage>()); });
    f.advanceUntil([&] { return f.state->AttemptCount() >= 4; }, 10ms);
    t.join();
    ASSERT_TRUE(got->has_value());
    EXPECT_LT(f.clock.Steady() - start, 1s);  // pauses, not whole attempts
    EXPECT_EQ(f.heard.warnings, std::vector<std::string>{"stream falling behind"});
  }
  {
    // Any other refusal, and a cancelled collection, end at once.
    Fixture f;
    f.state->Outcome = [](const vrxclient::MessagePtr&,
                          base::Duration) -> std::optional<base::Error> {
      return base::Error("refused");
    };
    auto got = f.c->Admit(std::make_shared<vrxclient::protocol::DataMessage>());
    EXPECT_EQ(got.error().Text(), "refused");
    EXPECT_EQ(f.state->AttemptCount(), 1);
    EXPECT_TRUE(f.c->Close());
    got = f.c->Admit(std::make_shared<vrxclient::protocol::DataMessage>());
    EXPECT_TRUE(got.error().Is(base::ErrorKind::kCancelled));
  }
}

TEST(Collector, ReportsAPersistentFailureOncePerEpisode) {
  Fixture f;
  polling::FailureStreak episode = f.c->NewEpisode();
  const base::Error cause("okta request retry: HTTP 503");
  for (int i = 0; i < 130; ++i) {  // an hour and a bit, a failure a minute
    f.c->RetryFailure(episode, cause);
    f.clock.Advance(30s);
  }
  for (int i = 0; i < 1000 && f.heard.Errors().empty(); ++i) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);
  ASSERT_EQ(f.heard.Errors(),
            std::vector<std::string>{"Test API unavailable: okta request retry: HTTP 503"});
  {
    std::lock_guard lk(f.heard.mu);
    EXPECT_TRUE(f.heard.errorValues[0].Is(utils::ErrPersistentVendorFailure));
  }
  // A success starts a new episode, which reports again after its own hour.
  episode.Reset();
  f.c->RetryFailure(episode, cause);
  EXPECT_FALSE(episode.Reported());
  f.clock.Advance(1h);
  f.c->RetryFailure(episode, cause);
  EXPECT_TRUE(episode.Reported());
}

TEST(Collector, EndingByItselfDeliversItsReportBeforeItSaysSo) {
  Fixture f(testSettings(), 100ms);
  // The host closes the adapter as soon as the signal closes, and closing drops queued
  // reports: a fatal report must already have reached OnError by then.
  auto stopped = f.c->Start(
      [&](const base::Context&) { f.c->Notify(base::Error("fatal: admission failed")); }, [] {});
  ASSERT_TRUE(stopped->WaitFor(10s));
  EXPECT_EQ(f.heard.Errors(), std::vector<std::string>{"fatal: admission failed"});
  EXPECT_TRUE(f.c->Close());
}

TEST(Collector, ConfirmsOnItsScheduleWhileCollecting) {
  struct Case {
    bool ticker;
    int passesIn125s;
  };
  // A ticker keeps its first period (30 s); a re-armed timer asks afresh after each pass
  // (here 30 s, then 40 s, 50 s, ...).
  for (const Case& c : {Case{true, 4}, Case{false, 3}}) {
    Settings s = testSettings();
    s.ConfirmTicker = c.ticker;
    auto asked = std::make_shared<std::atomic<int>>(0);
    s.ConfirmInterval = [asked](base::SysTime) -> base::Duration { return 30s + 10s * (*asked)++; };
    Fixture f(s);
    std::atomic<int> passes{0};
    std::atomic<bool> quit{false};
    auto stopped = f.c->Start(
        [&](const base::Context& ctx) {
          while (!quit && !ctx.Done()) std::this_thread::sleep_for(1ms);
        },
        [&] { ++passes; });
    f.clock.Advance(125s);
    EXPECT_EQ(passes.load(), c.passesIn125s) << c.ticker;
    quit = true;
    ASSERT_TRUE(stopped->WaitFor(10s));
    const int seen = passes.load();
    f.clock.Advance(1h);
    EXPECT_EQ(passes.load(), seen);  // none once collection has ended
  }
}

TEST(Collector, ClosesOnceInOrderAndNamesWhatWasNotAcknowledged) {
  Settings s = testSettings();
  s.DrainTime = 5s;
  Fixture f(s);
  f.state->AutoAck = false;
  auto stopped = f.c->Start(
      [&](const base::Context& ctx) {
        (void)f.c->Admit(std::make_shared<vrxclient::protocol::DataMessage>());
        (void)f.c->Admit(std::make_shared<vrxclient::protocol::DataMessage>());
        while (!ctx.Done()) std::this_thread::sleep_for(1ms);
      },
      [] {});
  for (int i = 0; i < 1000 && f.state->AttemptCount() < 2; ++i) std::this_thread::sleep_for(1ms);
  int after = 0;
  auto closed = f.c->Close([&] { ++after; });
  ASSERT_FALSE(closed.has_value());
  const auto* unacked = closed.error().As<utils::UnackedMessagesError>();
  ASSERT_NE(unacked, nullptr);
  EXPECT_EQ(unacked->Count, 2);
  EXPECT_EQ(f.state->Calls(), (std::vector<std::string>{"begin drain", "drain 5", "close"}));
  EXPECT_EQ(f.heard.warnings.size(), 1u);
  EXPECT_TRUE(stopped->IsClosed());
  auto again = f.c->Close([&] { ++after; });
  EXPECT_EQ(again.error().Text(), closed.error().Text());
  EXPECT_EQ(after, 1);
  EXPECT_EQ(f.state->Calls().size(), 3u);
}

TEST(History, DigestsAndPositions) {
  // sha256("ab") begins fb8e20fc2e4c3f248c60c39bd652f3c1.
  const EventDigest d = Digest({"a", "b"});
  EXPECT_EQ(d[0], 0xfb);
  EXPECT_EQ(d[15], 0xc1);
  EXPECT_EQ(Digest({"ab"}), d);
  const std::string pos = PositionBytes(1, 0x0102030405060708ull);
  EXPECT_EQ(pos, std::string("\0\0\0\0\0\0\0\1\1\2\3\4\5\6\7\x8", 16));
  EXPECT_EQ(ConfirmedSerial({{"logs", pos}}, "logs", 1), 0x0102030405060708ull);
  EXPECT_EQ(ConfirmedSerial({{"logs", pos}}, "logs", 2), std::nullopt);
  EXPECT_EQ(ConfirmedSerial({{"logs", pos.substr(1)}}, "logs", 1), std::nullopt);
  EXPECT_EQ(ConfirmedSerial({{"other", pos}}, "logs", 1), std::nullopt);
}

}  // namespace
}  // namespace collector
