#include "adapters/local/wel/wel_adapter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include <algorithm>
#include <map>
#include <thread>

#include "adapters/local/fed_source.h"
#include "adapters/local/mac_unified_logging/mac_unified_logging.h"
#include "support/fake_client.h"

namespace vrx_wel {
namespace {

using fakes::FakeClient;
using fakes::FakeView;
using ::testing::ElementsAre;

// An event log whose subscriptions the test drives: it delivers events from threads of its
// own, as the system does, and renders each event from a table.
class FakeEventLog final : public os::EventLog {
 public:
  struct State {
    std::mutex mu;
    std::vector<Source> subscribed;
    std::vector<uintptr_t> closed;
    std::map<uintptr_t, Callback> callbacks;
    std::map<uintptr_t, base::Expected<std::string>> rendered;
    std::string failChannel;
  };
  explicit FakeEventLog(std::shared_ptr<State> s) : s_(std::move(s)) {}

  base::Expected<uintptr_t> Subscribe(const std::string& channel, const std::string& query,
                                      Callback cb) override {
    std::lock_guard lock(s_->mu);
    if (channel == s_->failChannel) return base::Error("The specified channel could not be found.");
    s_->subscribed.push_back({channel, query});
    const uintptr_t h = s_->subscribed.size();
    s_->callbacks[h] = std::move(cb);
    return h;
  }
  base::Expected<std::string> RenderXML(uintptr_t event) override {
    std::lock_guard lock(s_->mu);
    return s_->rendered.at(event);
  }
  void Close(uintptr_t h) override {
    std::lock_guard lock(s_->mu);
    s_->closed.push_back(h);
  }

 private:
  std::shared_ptr<State> s_;
};

// Delivers (action, event) to subscription h on a new thread and waits for the callback.
void deliver(FakeEventLog::State& s, uintptr_t h, int action, uintptr_t event) {
  os::EventLog::Callback cb;
  {
    std::lock_guard lock(s.mu);
    cb = s.callbacks.at(h);
  }
  std::thread([&] { cb(action, event); }).join();
}

struct Logs {
  std::mutex mu;
  std::vector<std::string> debug, warnings, errors;
};

class WEL : public ::testing::Test {
 protected:
  WELConfig config(std::string sources) {
    WELConfig c;
    c.EvtSources = std::move(sources);
    c.ClientOptions.DebugLog = [this](const std::string& t) { add(logs.debug, t); };
    c.ClientOptions.OnWarning = [this](const std::string& t) { add(logs.warnings, t); };
    c.ClientOptions.OnError = [this](const base::Error& e) { add(logs.errors, e.Text()); };
    return c;
  }
  std::unique_ptr<WELAdapter> make(std::string sources) {
    return std::make_unique<WELAdapter>(base::Context(), config(std::move(sources)),
                                        std::make_unique<FakeView>(fake_),
                                        std::make_unique<FakeEventLog>(state));
  }
  void add(std::vector<std::string>& v, const std::string& t) {
    std::lock_guard lock(logs.mu);
    v.push_back(t);
  }
  std::shared_ptr<FakeEventLog::State> state = std::make_shared<FakeEventLog::State>();
  FakeClient fake_;  // outlives the adapters, which hold it as their sink
  FakeClient* client_ = &fake_;
  Logs logs;
};

TEST(WELSources, SplitAtEveryCommaAndTheFirstColon) {
  EXPECT_THAT(ParseSources("Security"), ElementsAre(Source{"Security", "*"}));
  EXPECT_THAT(ParseSources("System:"), ElementsAre(Source{"System", "*"}));
  EXPECT_THAT(ParseSources("Application:*[System[Provider[@Name='a:b']]]"),
              ElementsAre(Source{"Application", "*[System[Provider[@Name='a:b']]]"}));
  EXPECT_THAT(ParseSources("System, Security:*"),
              ElementsAre(Source{"System", "*"}, Source{" Security", "*"}));
}

TEST_F(WEL, ShipsEachEventsXMLFromTheSystemsThreads) {
  auto a = make("System,Security:*[System[(Level=2)]]");
  ASSERT_TRUE(a->Subscribe().has_value());
  EXPECT_THAT(state->subscribed,
              ElementsAre(Source{"System", "*"}, Source{"Security", "*[System[(Level=2)]]"}));
  EXPECT_THAT(logs.debug, ElementsAre("EvtSubscribe successful: System:*",
                                      "EvtSubscribe successful: Security:*[System[(Level=2)]]"));
  state->rendered.emplace(7, std::string("<Event>seven</Event>\0", 21));
  state->rendered.emplace(8, base::Error("The data area passed to a system call is too small."));
  deliver(*state, 1, os::EventLog::kEventDelivered, 7);
  deliver(*state, 2, os::EventLog::kEventDelivered, 8);
  deliver(*state, 2, 0, 9);  // an error notification: nothing to render
  ASSERT_EQ(client_->ShippedRecords().size(), 1u);
  const auto shipped = client_->ShippedRecords()[0];
  EXPECT_EQ(shipped.Msg->TextPayload, std::string("<Event>seven</Event>\0", 21));
  EXPECT_EQ(shipped.Timeout, std::chrono::seconds(600));
  EXPECT_GT(shipped.Msg->TimestampMs, 1600000000000u);
  EXPECT_THAT(logs.warnings,
              ElementsAre("failed to render event to xml: The data area passed to a system call "
                          "is too small."));
  ASSERT_TRUE(a->Close().has_value());
}

// A count of seconds beyond what a duration holds is the longest timeout, not a negative one.
TEST_F(WEL, AHugeWriteTimeoutSaturates) {
  WELConfig c = config("System");
  c.WriteTimeoutSec = std::numeric_limits<uint64_t>::max();
  auto a =
      std::make_unique<WELAdapter>(base::Context(), std::move(c), std::make_unique<FakeView>(fake_),
                                   std::make_unique<FakeEventLog>(state));
  ASSERT_TRUE(a->Subscribe().has_value());
  state->rendered.emplace(1, std::string("<Event/>"));
  deliver(*state, 1, os::EventLog::kEventDelivered, 1);
  ASSERT_EQ(client_->ShippedRecords().size(), 1u);
  EXPECT_EQ(client_->ShippedRecords()[0].Timeout, base::kMaxDuration);
  ASSERT_TRUE(a->Close().has_value());
}

TEST_F(WEL, AFullWindowWaitsWithoutLimit) {
  auto a = make("System");
  client_->Outcome = [n = 0](const fakes::Message&, base::Duration) mutable {
    return n++ == 0 ? std::optional<base::Error>(base::Error(vrxclient::ErrBufferFull))
                    : std::nullopt;
  };
  ASSERT_TRUE(a->Subscribe().has_value());
  state->rendered.emplace(1, std::string("<Event/>"));
  deliver(*state, 1, os::EventLog::kEventDelivered, 1);
  const auto attempts = client_->Attempts();
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_EQ(attempts[1].Timeout, base::Duration(0));
  EXPECT_THAT(logs.warnings, ElementsAre("stream falling behind"));
  EXPECT_EQ(client_->Texts().size(), 1u);
  ASSERT_TRUE(a->Close().has_value());
}

TEST_F(WEL, CloseEndsSubscriptionsThenDrains) {
  auto a = make("System,Security");
  ASSERT_TRUE(a->Subscribe().has_value());
  state->rendered.emplace(1, std::string("<Event/>"));
  ASSERT_TRUE(a->Close().has_value());
  EXPECT_TRUE(a->Stopped()->IsClosed());
  EXPECT_THAT(state->closed, ElementsAre(1u, 2u));
  EXPECT_THAT(logs.debug, ::testing::IsSupersetOf({"closing", "EvtClose"}));
  EXPECT_THAT(client_->Calls(), ElementsAre("drain 60", "close"));
  // A late delivery finds the adapter closed and ships nothing.
  deliver(*state, 1, os::EventLog::kEventDelivered, 1);
  EXPECT_TRUE(client_->Attempts().empty());
}

// Close fences the callbacks: one blocked in Ship is waited for (the watchdog frees it after 10
// seconds) before the stopped signal and the drain.
TEST_F(WEL, CloseWaitsForACallbackBlockedInShip) {
  base::FakeClock clock;
  FakeClient fake;
  FakeClient* client = &fake;
  client->BlockUntilDrain = true;
  WELAdapter a(base::Context(clock), config("System"), std::make_unique<FakeView>(fake),
               std::make_unique<FakeEventLog>(state));
  ASSERT_TRUE(a.Subscribe().has_value());
  state->rendered.emplace(1, std::string("<Event/>"));
  os::EventLog::Callback cb = state->callbacks.at(1);
  std::thread delivery([&] { cb(os::EventLog::kEventDelivered, 1); });
  ASSERT_TRUE(client->WaitAttempts(1));

  base::Expected<void> closed;
  std::thread closer([&] { closed = a.Close(); });
  while (clock.PendingTimers() == 0) std::this_thread::yield();
  EXPECT_FALSE(a.Stopped()->IsClosed());
  clock.Advance(std::chrono::seconds(10));
  closer.join();
  delivery.join();
  ASSERT_TRUE(closed.has_value());
  EXPECT_TRUE(a.Stopped()->IsClosed());
  EXPECT_THAT(client->Calls(), ElementsAre("begin drain", "drain 60", "close"));
  EXPECT_TRUE(logs.errors.empty());  // a Ship ended by the closing client is no error
}

TEST_F(WEL, ALaterFailedSubscriptionClosesTheEarlierOnesAndTheClient) {
  state->failChannel = "Nope";
  auto a = make("System,Nope,Security");
  auto r = a->Subscribe();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "The specified channel could not be found.");
  EXPECT_THAT(logs.errors, ElementsAre("failed creating event subscription: The specified "
                                       "channel could not be found."));
  EXPECT_THAT(state->subscribed, ElementsAre(Source{"System", "*"}));
  EXPECT_THAT(state->closed, ElementsAre(1u));
  EXPECT_THAT(client_->Calls(), ElementsAre("close"));
  state->rendered.emplace(1, std::string("<Event/>"));
  deliver(*state, 1, os::EventLog::kEventDelivered, 1);
  EXPECT_TRUE(client_->Attempts().empty());
}

#ifdef HV_FAKE_WEVTAPI
// Through the real binding: the library's own threads deliver, a large event is rendered
// again at the size it needs, and every text keeps its closing NUL.
TEST_F(WEL, ShipsWhatTheLibraryDelivers) {
  auto log = os::LoadEventLogLibrary(HV_FAKE_WEVTAPI);
  ASSERT_TRUE(log.has_value()) << log.error().Text();
  FakeClient fake;
  FakeClient* client = &fake;
  WELAdapter a(base::Context(), config("Application,System"), std::make_unique<FakeView>(fake),
               std::move(*log));
  ASSERT_TRUE(a.Subscribe().has_value());
  ASSERT_TRUE(client->WaitShipped(6, std::chrono::seconds(30)));
  ASSERT_TRUE(a.Close().has_value());
  std::vector<std::string> texts = client->Texts();
  std::sort(texts.begin(), texts.end());
  ASSERT_EQ(texts.size(), 6u);
  EXPECT_EQ(texts[0], std::string("<Event n='1' channel='Application'></Event>\0", 44));
  EXPECT_EQ(texts[1], std::string("<Event n='1' channel='System'></Event>\0", 39));
  EXPECT_EQ(texts[2].size(), 200000u + 44);
  EXPECT_EQ(texts[2].back(), '\0');
  EXPECT_EQ(texts[5].substr(0, 27), "<Event n='3' channel='Syste");
  EXPECT_TRUE(logs.warnings.empty());
}
#endif

TEST(WELConstructor, RefusesWithoutSourcesAndMacUnifiedLoggingAlways) {
  auto r = NewWELAdapter(base::Context(), WELConfig{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "missing evt_sources, a csv of SOURCE-NAME:FILTER");
  auto mac = vrx_mac_unified_logging::NewMacUnifiedLoggingAdapter(
      base::Context(), vrx_mac_unified_logging::MacUnifiedLoggingConfig{});
  ASSERT_FALSE(mac.has_value());
  EXPECT_EQ(mac.error().Text(),
            "mac (MacOS unified logging) collection not supported outside of MacOS");
}

}  // namespace
}  // namespace vrx_wel
