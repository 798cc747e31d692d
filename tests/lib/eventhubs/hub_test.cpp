/*
 * Checks connection-string parsing and token signing on fixed texts, then drives a real Hub
 * against a broker running as a child process. In the broker tests the test sends commands to the
 * broker, the hub hands events to a handler on another thread, and the test waits on the Collector
 * or on the broker's reports before it checks anything. Positions are predictable and the expected
 * values lean on them: event 2, the last one there at the start, has offset 1014 and offsets step
 * by 7, so the first new event is 3 at 1021 and the second is 4 at 1028.
 */
#include "lib/eventhubs/hub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "broker_process.h"
#include "lib/eventhubs/connection_string.h"

namespace eventhubs {
namespace {

using namespace std::chrono_literals;
using hubtest::Broker;
using hubtest::Is;

TEST(ConnectionString, Parses) {
  struct Case {
    std::string text;
    std::string host;
    uint16_t port;
    std::string hub;
    bool signature;
  };
  // Entry names and the scheme match in either letter case, the host keeps its own case, and a
  // missing port becomes 5671. The third text shows that blanks around names and values are
  // dropped and that a signature may itself hold '=' and '&', since ';' ends an entry.
  const std::vector<Case> good = {
      {"Endpoint=sb://ns.servicebus.windows.net/;SharedAccessKeyName=r;SharedAccessKey=k=;"
       "EntityPath=hub",
       "ns.servicebus.windows.net", 5671, "hub", false},
      {"endpoint=SB://NS.example.net:5999;sharedaccesskeyname=r;sharedaccesskey=k",
       "NS.example.net", 5999, "", false},
      {" EntityPath = h ; Endpoint=sb://a.b/;SharedAccessSignature=SharedAccessSignature sr=x&"
       "sig=y&se=1",
       "a.b", 5671, "h", true},
  };
  for (const Case& c : good) {
    auto cs = ParseConnectionString(c.text);
    ASSERT_TRUE(cs) << c.text << ": " << cs.error().Text();
    EXPECT_EQ(cs->Host, c.host);
    EXPECT_EQ(cs->Port, c.port);
    EXPECT_EQ(cs->EntityPath, c.hub);
    EXPECT_EQ(!cs->Signature.empty(), c.signature);
  }
  // The key keeps its trailing '=' (base64 padding): only the first '=' splits an entry.
  EXPECT_EQ(ParseConnectionString(good[0].text)->Key, "k=");
  // Ports 0 and 99999 fall outside 1 to 65535, and the last text has an empty host.
  for (const std::string bad : {
           "SharedAccessKeyName=r;SharedAccessKey=k",                        // no endpoint
           "Endpoint=https://a.b/;SharedAccessKeyName=r;SharedAccessKey=k",  // not sb://
           "Endpoint=sb://a.b:0/;SharedAccessKeyName=r;SharedAccessKey=k",
           "Endpoint=sb://a.b:99999/;SharedAccessKeyName=r;SharedAccessKey=k",
           "Endpoint=sb://a.b/;SharedAccessKeyName=r",  // a key name without a key
           "Endpoint=sb:///;SharedAccessKeyName=r;SharedAccessKey=k",
       }) {
    EXPECT_FALSE(ParseConnectionString(bad)) << bad;
  }
}

TEST(ConnectionString, SecretsCoverKeysAndSignatures) {
  auto secrets = ConnectionSecrets(
      "Endpoint=sb://a.b/;SharedAccessKey=KEY1;sharedaccesssignature=SharedAccessSignature "
      "sr=x&sig=a%2Bb%3D&se=1;SharedAccessSignature=opaque");
  // The sig value is listed as written, a%2Bb%3D, and also decoded, a+b=. A signature without a
  // sig field is listed whole, and a repeated entry is not dropped.
  EXPECT_EQ(secrets, (std::vector<std::string>{"KEY1", "a%2Bb%3D", "a+b=", "opaque"}));
  // A text that does not parse still gives up its key.
  EXPECT_EQ(ConnectionSecrets("SharedAccessKey=only"), std::vector<std::string>{"only"});
}

TEST(ConnectionString, SignedTokenVerifies) {
  auto cs = ParseConnectionString(
      "Endpoint=sb://a.b/;SharedAccessKeyName=r w;SharedAccessKey=k;"
      "EntityPath=h");
  ASSERT_TRUE(cs);
  // The fixed expiry makes the token reproducible, so it can be compared as text. The key name "r
  // w" comes out as r+w, and '/', '+' and '=' in the signature are percent-escaped.
  const std::string token =
      SignToken(*cs, Audience(*cs), base::SysTime(std::chrono::seconds(1700000000)));
  // Signed over "amqp%3A%2F%2Fa.b%2Fh\n1700000000" with the key "k".
  EXPECT_EQ(token, "SharedAccessSignature sr=amqp%3A%2F%2Fa.b%2Fh&sig=" +
                       std::string("%2FdZhovjIoFwgn5PMb2%2B8dO2ZF%2B5i9nH6%2BSmG5aRzPP0%3D") +
                       "&se=1700000000&skn=r+w");
  EXPECT_EQ(TokenExpiry(token), base::SysTime(std::chrono::seconds(1700000000)));
  // Without an se field there is no expiry to return.
  EXPECT_FALSE(TokenExpiry("sr=x&sig=y"));
}

// Collects what a receiver hands over; a gate can hold the handler to test the credit.
struct Collector {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Event> events;
  // Atomic because the test thread flips it while the handler polls it without holding mu.
  std::atomic<bool> hold{false};

  Handler Handle() {
    // The lambda keeps a pointer to this Collector, which must therefore outlive every call of the
    // handler. A held call leaves its loop once the context is done, so it cannot spin for good;
    // the event is still recorded then.
    return [this](const base::Context& ctx, const Event& ev) -> base::Expected<void> {
      while (hold && !ctx.Done()) std::this_thread::sleep_for(5ms);
      // Taken after the hold loop, so a held handler does not block WaitCount or Bodies.
      std::lock_guard lk(mu);
      events.push_back(ev);
      cv.notify_all();
      return {};
    };
  }
  // True as soon as n events are there, even if there are more; a test that must rule out extras
  // compares Bodies afterwards.
  bool WaitCount(size_t n, std::chrono::milliseconds t = 20s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, t, [&] { return events.size() >= n; });
  }
  std::vector<std::string> Bodies() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const Event& e : events) out.push_back(e.Body);
    return out;
  }
};

// gtest builds a new fixture for each test, so every test has its own broker process and its
// report counts start from zero.
class HubTest : public ::testing::Test {
 protected:
  // Declared before ctx, so the 30 seconds begin once the broker listens. LocalhostCert also sets
  // SSL_CERT_FILE here, before a hub opens a TLS connection.
  Broker broker{2, hubtest::LocalhostCert()};
  base::Context ctx = base::Context().WithTimeout(30s);

  std::unique_ptr<Hub> NewHub(HubOptions opts = {}, const std::string& host = "localhost") {
    auto hub = Hub::New(broker.ConnectionString(host), opts);
    EXPECT_TRUE(hub) << hub.error().Text();
    return std::move(*hub);
  }
  // Command returns once the broker has carried it out, so successive sends are enqueued in the
  // order of the calls.
  void Send(const std::string& partition, std::vector<std::string> bodies) {
    boost::json::array a;
    for (auto& b : bodies) a.emplace_back(b);
    broker.Command({{"op", "send"}, {"partition", partition}, {"bodies", a}});
  }
};

TEST_F(HubTest, ReadsManagementAndReceivesOnlyNewEventsInOrder) {
  auto hub = NewHub();
  auto info = hub->GetRuntimeInformation(ctx);
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->PartitionIDs, (std::vector<std::string>{"0", "1"}));
  auto part = hub->GetPartitionInformation(ctx, "1");
  ASSERT_TRUE(part) << part.error().Text();
  EXPECT_EQ(part->HubPath, "hub1");
  EXPECT_EQ(part->PartitionID, "1");
  EXPECT_EQ(part->LastSequence, 2);
  EXPECT_EQ(part->LastOffset, "1014");
  EXPECT_TRUE(part->LastEnqueued.has_value());

  Collector c0, c1;
  // An empty start offset asks for new events alone, so the three old ones must not show up in
  // Bodies. The sends therefore come after both Receive calls.
  auto l0 = hub->Receive(ctx, "0", c0.Handle(), "");
  auto l1 = hub->Receive(ctx, "1", c1.Handle(), "");
  ASSERT_TRUE(l0 && l1);
  Send("0", {"a", "b", "c"});
  Send("1", {"x"});
  ASSERT_TRUE(c0.WaitCount(3));
  ASSERT_TRUE(c1.WaitCount(1));
  EXPECT_EQ(c0.Bodies(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(c1.Bodies(), std::vector<std::string>{"x"});
  const Event& first = c0.events[0];
  EXPECT_TRUE(first.HasAnnotations);
  EXPECT_EQ(first.Sequence, 3);
  EXPECT_EQ(first.Offset, "1021");
  ASSERT_TRUE(first.EnqueuedMs);
  EXPECT_GT(*first.EnqueuedMs, 0);
  // One connection served the management reads and both receivers.
  EXPECT_EQ(broker.Count(Is("connection")), 1u);
  // A close the test asks for ends the receiver without an error, unlike a handler's error or a
  // lost connection.
  EXPECT_TRUE((*l0)->Close(ctx));
  EXPECT_TRUE((*l0)->Done()->IsClosed());
  EXPECT_FALSE((*l0)->Err());
}

TEST_F(HubTest, ForcedDetachResumesAfterTheLastOffset) {
  auto hub = NewHub();
  Collector c;
  auto l = hub->Receive(ctx, "0", c.Handle(), "");
  ASSERT_TRUE(l) << l.error().Text();
  Send("0", {"1", "2"});
  // Both events must be handled before the detach; otherwise the receiver could resume from an
  // earlier offset and the wait for 1028 would time out.
  ASSERT_TRUE(c.WaitCount(2));
  broker.Command({{"op", "detach"}, {"partition", "0"}});
  Send("0", {"3", "4"});
  // Bodies "1" and "2" are sequences 3 and 4, so the new attach must start after 1028. An earlier
  // start would repeat events, a later one would lose "3" or "4".
  ASSERT_TRUE(broker.WaitFor(Is("attach", "start", "1028")));
  Send("0", {"5"});
  ASSERT_TRUE(c.WaitCount(5));
  EXPECT_EQ(c.Bodies(), (std::vector<std::string>{"1", "2", "3", "4", "5"}));
  EXPECT_FALSE((*l)->Done()->IsClosed());
}

TEST_F(HubTest, StartOffsetSkipsWhatCameBefore) {
  auto hub = NewHub();
  Collector c;
  auto l = hub->Receive(ctx, "1", c.Handle(), "1007");  // after the event of sequence 1
  ASSERT_TRUE(l);
  ASSERT_TRUE(c.WaitCount(1));
  EXPECT_EQ(c.Bodies(), std::vector<std::string>{"old-1-2"});
}

TEST_F(HubTest, AHeldHandlerWithholdsCredit) {
  HubOptions opts;
  opts.Credit = 4;
  auto hub = NewHub(opts);
  Collector c;
  c.hold = true;
  auto l = hub->Receive(ctx, "0", c.Handle(), "");
  ASSERT_TRUE(l);
  std::vector<std::string> bodies;
  for (int i = 0; i < 20; ++i) bodies.push_back(std::to_string(i));
  Send("0", bodies);
  ASSERT_TRUE(broker.WaitFor(Is("sent", "seq", 6)));  // the fourth new event
  // Gives the broker time to send a fifth event; without the pause the count would be taken right
  // at the fourth and prove little.
  std::this_thread::sleep_for(300ms);
  // The broker may not send beyond the credit while the handler holds the first event.
  EXPECT_EQ(broker.Count(Is("sent")), 4u);
  c.hold = false;
  // With a credit of 4, all 20 events arrive only if credit is given back as the handler finishes
  // events.
  ASSERT_TRUE(c.WaitCount(20));
  EXPECT_EQ(c.Bodies(), bodies);
}

TEST_F(HubTest, HandlerErrorEndsTheReceiverWithIt) {
  auto hub = NewHub();
  auto l = hub->Receive(
      ctx, "0",
      [](const base::Context&, const Event&) -> base::Expected<void> {
        return base::Error("refused by the test");
      },
      "");
  ASSERT_TRUE(l);
  Send("0", {"a"});
  // The handler fails on another thread, so Done is awaited before Err is read.
  ASSERT_TRUE((*l)->Done()->WaitFor(20s));
  ASSERT_TRUE((*l)->Err());
  EXPECT_EQ((*l)->Err()->Text(), "refused by the test");
}

TEST_F(HubTest, RefusedTokenFailsWithTheBrokersText) {
  // Set before the hub's first request, which is where a refused token shows.
  broker.Command({{"op", "refuse"}, {"text", "no entry for you"}});
  auto hub = NewHub();
  auto info = hub->GetRuntimeInformation(ctx);
  ASSERT_FALSE(info);
  EXPECT_NE(info.error().Text().find("token refused (status 401): no entry for you"),
            std::string::npos)
      << info.error().Text();
}

TEST_F(HubTest, WrongKeyIsRefused) {
  auto hub = Hub::New(broker.ConnectionString("localhost", "not-the-key"));
  // Building the hub succeeds even with a wrong key; the refusal comes with the first request.
  ASSERT_TRUE(hub);
  auto info = (*hub)->GetRuntimeInformation(ctx);
  ASSERT_FALSE(info);
  EXPECT_NE(info.error().Text().find("status 401"), std::string::npos) << info.error().Text();
}

TEST_F(HubTest, HostNameIsVerified) {
  // The broker's certificate names only "localhost".
  auto hub = NewHub({}, "127.0.0.1");
  auto info = hub->GetRuntimeInformation(ctx);
  ASSERT_FALSE(info);
  EXPECT_TRUE(info.error().Is(base::ErrorKind::kCertificate)) << info.error().Text();
  // The certificate is rejected before a token is sent, so the broker has none to report.
  EXPECT_EQ(broker.Count(Is("token")), 0u);
}

TEST_F(HubTest, TokenIsRenewedBeforeItExpires) {
  HubOptions opts;
  opts.TokenLifetime = 3s;
  opts.RenewBefore = 2s;
  auto hub = NewHub(opts);
  ASSERT_TRUE(hub->GetRuntimeInformation(ctx));
  // Renewal falls due about 3 - 2 = 1 second after the first token. The test makes no further
  // request, so the second token must come from the hub by itself.
  ASSERT_TRUE(broker.WaitFor(Is("token", "n", 2), 10s));
  EXPECT_EQ(broker.Count(Is("token", "accepted", false)), 0u);
}

TEST_F(HubTest, LostConnectionEndsReceiversAndTheNextRequestReconnects) {
  auto hub = NewHub();
  Collector c;
  auto l = hub->Receive(ctx, "0", c.Handle(), "");
  ASSERT_TRUE(l);
  broker.Command({{"op", "drop"}});
  // A dropped connection ends the receiver with an error, where a forced detach is resumed.
  ASSERT_TRUE((*l)->Done()->WaitFor(20s));
  ASSERT_TRUE((*l)->Err());
  auto info = hub->GetRuntimeInformation(ctx);
  ASSERT_TRUE(info) << info.error().Text();
  // The first connection, and the one the request after the drop had to open.
  EXPECT_EQ(broker.Count(Is("connection")), 2u);
}

}  // namespace
}  // namespace eventhubs
