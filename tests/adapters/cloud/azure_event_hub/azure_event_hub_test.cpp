// The "azure_event_hub" adapter against the test event hub (Proton's Python binding on
// loopback) with a recording ingestion client and a fake clock for its intervals.
#include "adapters/cloud/azure_event_hub/azure_event_hub.h"

#include <gtest/gtest.h>

#include <mutex>

#include "broker_process.h"
#include "support/fake_client.h"

namespace vrx_azure_event_hub {
namespace {

using namespace std::chrono_literals;
using hubtest::Broker;
using hubtest::Is;

// Polls every 10 ms of real time; the fake clock plays no part. The call after the loop catches a
// condition that came true during the last sleep.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 20s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(10ms)) {
    if (f()) return true;
  }
  return f();
}

// What the adapter reports through its client options.
struct Logs {
  // Guards debug and errors, which the adapter's callbacks may fill while a test reads them.
  // onError is not covered and must be set before Start.
  std::mutex mu;
  std::vector<std::string> debug;
  std::vector<std::string> errors;
  std::function<void()> onError;

  void Attach(vrxclient::ClientOptions& o) {
    o.DebugLog = [this](const std::string& s) {
      std::lock_guard lk(mu);
      debug.push_back(s);
    };
    o.OnError = [this](const base::Error& e) {
      // Called before mu is taken: the hook may wait for the test, and Has and Errors would block
      // meanwhile if it were held. The error is therefore stored only after the hook returns.
      if (onError) onError();
      std::lock_guard lk(mu);
      errors.push_back(e.Text());
    };
  }
  bool Has(const std::string& line) {
    std::lock_guard lk(mu);
    return std::find(debug.begin(), debug.end(), line) != debug.end();
  }
  std::vector<std::string> Errors() {
    std::lock_guard lk(mu);
    return errors;
  }
};

class AdapterTest : public ::testing::Test {
 protected:
  Broker broker{2, hubtest::LocalhostCert()};
  base::FakeClock clock;
  std::shared_ptr<fakes::FakeClient> client = std::make_shared<fakes::FakeClient>();
  Logs logs;
  // Declared last and so destroyed first, while the logs, client, clock and broker it works with
  // still exist.
  std::optional<utils::Started> started;

  void SetUp() override { client->AutoAck = false; }
  void TearDown() override {
    // Some tests have closed the adapter already, so this can be a second Close; its result is
    // ignored.
    if (started) (void)started->Adapter->Close();
  }

  base::Expected<void> Start(const std::string& connectionString) {
    EventHubConfig conf;
    conf.ConnectionString = connectionString;
    logs.Attach(conf.ClientOptions);
    TRY_ASSIGN(started, StartEventHubAdapter(std::move(conf),
                                             std::make_unique<fakes::FakeView>(client), clock));
    return {};
  }
  void Send(const std::string& partition, std::vector<std::string> bodies) {
    boost::json::array a;
    for (auto& b : bodies) a.emplace_back(b);
    broker.Command({{"op", "send"}, {"partition", partition}, {"bodies", a}});
  }
  // Works for bodies that start with their partition's digit, as in "0-a". Filtering keeps the
  // arrival order, so order can be checked per partition without assuming one between partitions.
  std::vector<std::string> Texts(char partition) {
    std::vector<std::string> out;
    for (const std::string& t : client->Texts()) {
      if (t[0] == partition) out.push_back(t);
    }
    return out;
  }
  // Counts every attach the broker has recorded, not only recent ones. Tests wait for this before
  // sending, so that both partitions are being read by then.
  bool bothAttached(size_t n = 1) {
    return eventually([&] {
      return broker.Count(Is("attach", "partition", "0")) >= n &&
             broker.Count(Is("attach", "partition", "1")) >= n;
    });
  }
};

TEST_F(AdapterTest, TwoPartitionsDeliverOnlyNewEventsEachInOrder) {
  ASSERT_TRUE(Start(broker.ConnectionString()));
  ASSERT_TRUE(bothAttached());
  Send("0", {"0-a", "0-b", "0-c"});
  Send("1", {"1-a", "1-b"});
  Send("0", {"0-d"});
  ASSERT_TRUE(eventually([&] { return client->Texts().size() == 6; }));
  // The three events that were there before the adapter started are not collected.
  EXPECT_EQ(Texts('0'), (std::vector<std::string>{"0-a", "0-b", "0-c", "0-d"}));
  EXPECT_EQ(Texts('1'), (std::vector<std::string>{"1-a", "1-b"}));
  client->AckAll();
  EXPECT_TRUE(started->Adapter->Close());
  EXPECT_TRUE(started->Stopped->IsClosed());
  EXPECT_TRUE(logs.Errors().empty());
}

TEST_F(AdapterTest, ForcedDetachLosesNothing) {
  ASSERT_TRUE(Start(broker.ConnectionString()));
  ASSERT_TRUE(bothAttached());
  Send("0", {"0-1", "0-2"});
  ASSERT_TRUE(eventually([&] { return client->Texts().size() == 2; }));
  // Both events have arrived but none is acknowledged when the partition is detached.
  broker.Command({{"op", "detach"}, {"partition", "0"}});
  Send("0", {"0-3", "0-4"});
  Send("0", {"0-5"});
  ASSERT_TRUE(eventually([&] { return client->Texts().size() == 5; }));
  // Comparing the whole list shows that nothing is lost, repeated or out of order across the
  // detach.
  EXPECT_EQ(Texts('0'), (std::vector<std::string>{"0-1", "0-2", "0-3", "0-4", "0-5"}));
  EXPECT_FALSE(started->Stopped->IsClosed());
  EXPECT_FALSE(logs.Has("event hub collection: listener_stopped"));
}

// A hub that reports sequence 4 after 5 was confirmed has gone back. The adapter is expected to
// log the gap, reset the partition over a second connection and go on collecting rather than stop.
TEST_F(AdapterTest, HistoryBelowTheConfirmedSequenceResetsThePartitionOnAFreshConnection) {
  ASSERT_TRUE(Start(broker.ConnectionString()));
  ASSERT_TRUE(bothAttached());
  Send("0", {"0-a", "0-b", "0-c"});  // sequences 3, 4 and 5
  ASSERT_TRUE(eventually([&] { return client->Texts().size() == 3; }));
  client->AckAll();
  clock.Advance(33s);  // the confirmation tick: partition 0 is confirmed at sequence 5
  // The hub now says its newest event is sequence 4: its history went back.
  broker.Command({{"op", "report"}, {"partition", "0"}, {"sequence", 4}});
  clock.Advance(30s);  // the discovery tick, which inspects one partition
  ASSERT_TRUE(eventually([&] { return logs.Has("event hub collection: partition_reset"); }));
  EXPECT_TRUE(logs.Has("event hub collection: partition_history_gap"));
  ASSERT_TRUE(broker.WaitFor(Is("connection", "n", 2)));
  // The first attach came with the start, so the second belongs to the reset. Sending waits for
  // it.
  ASSERT_TRUE(eventually([&] { return broker.Count(Is("attach", "partition", "0")) == 2; }));
  Send("0", {"0-after"});
  ASSERT_TRUE(eventually([&] { return client->Texts().size() == 4; }));
  EXPECT_EQ(Texts('0').back(), "0-after");
  EXPECT_FALSE(started->Stopped->IsClosed());
}

// Unlike the test above, the break shows in an event instead of a report: the event is still
// delivered, and the reset follows without moving the clock again.
TEST_F(AdapterTest, EventGoingBackIsShippedAndInspectedAtOnce) {
  ASSERT_TRUE(Start(broker.ConnectionString()));
  ASSERT_TRUE(bothAttached());
  Send("1", {"1-a", "1-b", "1-c"});  // sequences 3, 4 and 5
  ASSERT_TRUE(eventually([&] { return client->Texts().size() == 3; }));
  client->AckAll();
  clock.Advance(33s);  // confirmed at sequence 5
  ASSERT_TRUE(eventually([&] { return client->Acked() == 3; }));
  // The partition starts again: an event of sequence 1 at a lower offset.
  broker.Command({{"op", "rewind"}, {"partition", "1"}, {"body", "1-again"}});
  ASSERT_TRUE(eventually([&] { return client->Texts().size() == 4; }));
  EXPECT_EQ(Texts('1').back(), "1-again");
  EXPECT_TRUE(eventually([&] { return logs.Has("event hub collection: position_order_invalid"); }));
  // No discovery tick has passed: the violation itself asked for the inspection.
  ASSERT_TRUE(eventually([&] { return logs.Has("event hub collection: partition_reset"); }));
  EXPECT_TRUE(broker.WaitFor(Is("management", "partition", "1")));
  EXPECT_TRUE(broker.WaitFor(Is("connection", "n", 2)));
}

TEST_F(AdapterTest, RefusedTokenEchoingTheKeyGivesOneRedactedError) {
  broker.Command({{"op", "refuse"},
                  {"text", std::string("InvalidSignature: key ") + hubtest::kKey + " refused"}});
  // The report may come before Start has returned: it waits for the signal to be known.
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<base::Signal> stopped;
  // Starts as true so that the check at the end fails if the hook never ran.
  std::atomic<bool> stoppedAtError{true};
  logs.onError = [&] {
    std::unique_lock lk(mu);
    // Start may still be running, and started is set only when it returns, so the hook waits for
    // the test to hand over the signal; the 10 s limit keeps a failed Start from blocking it for
    // good.
    cv.wait_for(lk, 10s, [&] { return stopped != nullptr; });
    stoppedAtError = !stopped || stopped->IsClosed();
  };
  // Start succeeds although the token is refused: the failure arrives later, through OnError and
  // the stopped signal.
  ASSERT_TRUE(Start(broker.ConnectionString()));
  {
    std::lock_guard lk(mu);
    stopped = started->Stopped;
    cv.notify_all();
  }
  ASSERT_TRUE(started->Stopped->WaitFor(20s));
  const auto errors = logs.Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("GetRuntimeInformation(): ", 0), 0u) << errors[0];
  EXPECT_NE(errors[0].find("status 401"), std::string::npos) << errors[0];
  EXPECT_EQ(errors[0].find(hubtest::kKey), std::string::npos) << errors[0];
  // The failure is reported before the stopped signal closes.
  EXPECT_FALSE(stoppedAtError);
  EXPECT_TRUE(started->Adapter->Close());
}

TEST_F(AdapterTest, EventWithoutPositionStopsTheAdapterWithOneReport) {
  ASSERT_TRUE(Start(broker.ConnectionString()));
  ASSERT_TRUE(bothAttached());
  broker.Command({{"op", "bare"}, {"partition", "0"}, {"body", "no position"}});
  ASSERT_TRUE(started->Stopped->WaitFor(20s));
  EXPECT_EQ(logs.Errors(), std::vector<std::string>{"event hub event: invalid event metadata"});
  EXPECT_TRUE(logs.Has("event hub collection: event_invalid"));
  EXPECT_TRUE(client->Texts().empty());
  EXPECT_TRUE(started->Adapter->Close());
}

TEST_F(AdapterTest, ConnectionStringWithoutHubFailsConstruction) {
  auto r = Start("Endpoint=sb://localhost:1/;SharedAccessKeyName=n;SharedAccessKey=SECRETKEY");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "event hub connection: key \"EntityPath\" must not be empty");
  // Here the endpoint's scheme is wrong. Only the start of the message is pinned, along with the
  // absence of the key, since a parse error could easily quote its input.
  auto bad = Start("Endpoint=https://x/;SharedAccessKey=SECRETKEY;EntityPath=h");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text().rfind("event hub connection: ", 0), 0u);
  EXPECT_EQ(bad.error().Text().find("SECRETKEY"), std::string::npos);
}

TEST(EventHubChecks, PartitionsAndPositions) {
  EXPECT_TRUE(ValidPartition("0"));
  EXPECT_TRUE(ValidPartition(std::string(1024, 'p')));
  EXPECT_TRUE(ValidPartition("Zürich"));
  // In order: empty, one byte over the limit of 1024, a tab, DEL, U+0085 (a control character in
  // two bytes) and a byte that is not valid UTF-8.
  for (const std::string& bad :
       {std::string(), std::string(1025, 'p'), std::string("a\tb"), std::string("a\x7f"),
        std::string("\xc2\x85"), std::string("\xff")}) {
    EXPECT_FALSE(ValidPartition(bad)) << bad;
  }
  // The offset is a string of digits without a sign, at most 2^63 - 1. The second argument may be
  // 0 but not negative, and the third may not be 0.
  EXPECT_TRUE(ValidPosition("0", 0, 1));
  EXPECT_TRUE(ValidPosition("9223372036854775807", 5, 1));
  EXPECT_FALSE(ValidPosition("9223372036854775808", 5, 1));   // beyond int64
  EXPECT_FALSE(ValidPosition("12345678901234567890", 5, 1));  // 20 digits
  EXPECT_FALSE(ValidPosition("", 5, 1));
  EXPECT_FALSE(ValidPosition("+5", 5, 1));
  EXPECT_FALSE(ValidPosition("-5", 5, 1));
  EXPECT_FALSE(ValidPosition("5", -1, 1));
  EXPECT_FALSE(ValidPosition("5", 0, 0));
}

TEST(EventHubChecks, FingerprintNamesHostHubAndGroup) {
  auto a = SourceFingerprint(
      "Endpoint=sb://NS.Example.net/;SharedAccessKeyName=n;"
      "SharedAccessKey=k;EntityPath=Hub");
  auto b = SourceFingerprint(
      "Endpoint=sb://ns.example.net/;SharedAccessKeyName=m;"
      "SharedAccessKey=other;EntityPath=Hub");
  auto c = SourceFingerprint(
      "Endpoint=sb://ns.example.net/;SharedAccessKeyName=n;"
      "SharedAccessKey=k;EntityPath=hub");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, *b);  // the host's case and the credentials do not matter
  EXPECT_NE(*a, *c);  // the hub's case does
  // SHA-256 of "event-hubs\0ns.example.net\0Hub\0$Default".
  std::string hex;
  for (uint8_t byte : *a) hex += fmt::format("{:02x}", byte);
  // A pinned value catches a change to the hashed text that comparing fingerprints with each other
  // would miss.
  EXPECT_EQ(hex, "24ede293b9f597042e68e1aa5cc924c142e079215705e59b420173515922583d");
}

TEST(EventHubConfig, ValidateNamesTheFirstProblem) {
  EventHubConfig conf;
  // Everything is missing at this point, so the message shows that the client options are checked
  // before the connection string.
  EXPECT_EQ(conf.Validate().error().Text().rfind("client_options: ", 0), 0u);
  conf.ClientOptions.Identity.Oid = "7e0b2e8c-3f1a-4c55-9a51-2d4f8b1e6a10";
  conf.ClientOptions.Identity.InstallationKey = "key";
  conf.ClientOptions.Platform = "text";
  conf.ClientOptions.SensorSeedKey = "seed";
  auto r = conf.Validate();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "missing connection_string");
  // "x" passes: Validate does not ask for the parts of the string, such as EntityPath, whose
  // absence makes Start fail.
  conf.ConnectionString = "x";
  EXPECT_TRUE(conf.Validate());
}

}  // namespace
}  // namespace vrx_azure_event_hub
