/*
 * Runs the client against a StandIn platform that records what arrives on each connection, and
 * compares that with what the client returns and logs. The tests steer the platform through its
 * options and through control messages such as "ack", "fl", "bo" and "re". The client does its
 * work in the background, so a test waits for a record at the platform or for a log line before
 * its next step. The suite shortens the initial reconnect back-off for every test, and a test that
 * changes it has to put it back.
 */
#include "lib/vrxclient/client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "lib/vrxclient/crash_report.h"
#include "os/env.h"
#include "standin.h"
#include "test_server.h"
#include "test_trust.h"

namespace vrxclient {
namespace {

using namespace std::chrono_literals;
using vrxtest::Arrived;
using vrxtest::StandIn;

// Collects the client's log lines from any thread.
class Logs {
 public:
  // Called from the client's callbacks. With VRX_TEST_LOGS set, each line also goes to stderr as
  // it comes in, which helps when a wait times out.
  void Add(const std::string& level, const std::string& text) {
    if (!os::Getenv("VRX_TEST_LOGS").empty())
      fprintf(stderr, "%s: %s\n", level.c_str(), text.c_str());
    std::lock_guard lk(mu_);
    lines_.push_back(level + ": " + text);
    cv_.notify_all();
  }
  // Searches everything logged since the test began, so a text that appeared earlier matches at
  // once. A test that expects the same text again has to compare counts instead.
  bool WaitFor(const std::string& part, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return countLocked(part) > 0; });
  }
  size_t Count(const std::string& part) {
    std::lock_guard lk(mu_);
    return countLocked(part);
  }

 private:
  // The caller must hold mu_, which is not recursive. The result is the number of lines containing
  // the text, not the number of occurrences.
  size_t countLocked(const std::string& part) const {
    size_t n = 0;
    for (const auto& l : lines_) n += l.find(part) != std::string::npos;
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cert_ = &vrxtest::SharedTrust().Cert;
    // Keeps the reconnection tests short. The setting belongs to no single client, so it stays in
    // force for later tests.
    SetInitialReconnectBackoff(20ms);
  }

  std::unique_ptr<StandIn> standIn(StandIn::Options o = {}) {
    return std::make_unique<StandIn>(cert_->CertFile, cert_->KeyFile, o);
  }

  // The callbacks capture the fixture, so a client built from these options has to be gone before
  // the fixture is.
  ClientOptions options(const StandIn& s) {
    ClientOptions o;
    o.Identity = {"6d3b1f3e-2c1a-4e8f-9a77-1b2c3d4e5f60", "install-key"};
    o.Platform = "text";
    o.Architecture = "x64";
    o.DestURL = s.URL();
    o.Hostname = "collector-1";
    o.DebugLog = [this](const std::string& t) { logs_.Add("debug", t); };
    o.OnWarning = [this](const std::string& t) { logs_.Add("warning", t); };
    o.OnError = [this](const base::Error& e) { logs_.Add("error", e.Text()); };
    return o;
  }

  static MessagePtr line(std::string text) {
    auto m = std::make_shared<protocol::DataMessage>();
    m->TextPayload = std::move(text);
    return m;
  }

  // True only if the given connection carried exactly first to last, without gaps, repeats or
  // extras. For 6 to 20, want has to end at 21; records of other connections are skipped.
  static bool inOrderFrom(const std::vector<Arrived>& recs, int connection, uint64_t first,
                          uint64_t last) {
    uint64_t want = first;
    for (const auto& r : recs) {
      if (r.Connection != connection) continue;
      if (r.Seq != want) return false;
      ++want;
    }
    return want == last + 1;
  }

  // Borrowed from the shared trust, which owns the certificate.
  static const nettest::IssuedCert* cert_;
  Logs logs_;
};

const nettest::IssuedCert* ClientTest::cert_ = nullptr;

TEST_F(ClientTest, ShipsEveryRecordInOrderAndDrains) {
  auto s = standIn({.Window = 100});
  auto c = NewClient(base::Context(), options(*s));
  ASSERT_TRUE(c) << c.error().Text();
  const int n = 5000;
  // With 5000 records and a window of 100, Ship blocks again and again until acknowledgements make
  // room, so the loop also proves that they keep flowing.
  for (int i = 0; i < n; ++i) ASSERT_TRUE((*c)->Ship(line("line " + std::to_string(i)), 0s));
  // Drain returns once every record is acknowledged, so the platform has them all and its list can
  // be read without waiting.
  ASSERT_TRUE((*c)->Drain(20s));
  auto recs = s->Records();
  ASSERT_EQ(recs.size(), static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(recs[i].Seq, static_cast<uint64_t>(i + 1));
    ASSERT_EQ(recs[i].Record.at("t").as_string(), "line " + std::to_string(i));
  }
  auto closed = (*c)->Close();
  EXPECT_TRUE(closed.Unacked.empty());
  // Err holds a result rather than a bare error, so true means that the connection was closed
  // properly.
  EXPECT_TRUE(closed.Err);

  auto header = base::ParseJSON(s->Headers().at(0));
  ASSERT_TRUE(header);
  const auto& h = header->get_object();
  EXPECT_EQ(h.at("version").to_number<int>(), 2);
  EXPECT_EQ(h.at("iid").as_string(), "install-key");
  EXPECT_EQ(h.at("host_name").as_string(), "collector-1");
  EXPECT_EQ(h.at("data_format").as_string(), "msgpack");
  EXPECT_EQ(h.at("instance_id").as_string().size(), 36u);
  EXPECT_TRUE(h.at("mapping").as_object().empty());
  EXPECT_FALSE(h.contains("crash_report"));
  EXPECT_TRUE(logs_.WaitFor("debug: vrx-client connected"));
}

TEST_F(ClientTest, HostileBytesArriveUnchanged) {
  auto s = standIn();
  auto opts = options(*s);
  for (bool compressed : {false, true}) {
    opts.IsCompressed = compressed;
    auto c = NewClient(base::Context(), opts);
    ASSERT_TRUE(c) << c.error().Text();
    // The explicit length keeps the byte after the NUL; built from the literal alone, the string
    // would end at "a".
    std::string nul("a\0b", 3);
    std::string notUTF8 = "\xff\xfe\xc3(";
    std::string big(300 * 1024, 'q');
    for (const auto& t : {nul, notUTF8, big}) ASSERT_TRUE((*c)->Ship(line(t), 0s));
    ASSERT_TRUE((*c)->Drain(20s));
    auto recs = s->Records();
    ASSERT_GE(recs.size(), 3u);
    // Both rounds use the same platform, whose list goes on growing, so this round's three records
    // are counted from the end.
    EXPECT_EQ(recs[recs.size() - 3].Record.at("t").as_string(), nul);
    EXPECT_EQ(recs[recs.size() - 2].Record.at("t").as_string(), notUTF8);
    EXPECT_EQ(recs[recs.size() - 1].Record.at("t").as_string(), big);
    (void)(*c)->Close();
  }
}

// A cut connection and a "re" both end in a new connection on which every unacknowledged
// record is sent again, oldest first.
TEST_F(ClientTest, ReconnectionResendsEverythingUnacked) {
  for (bool cut : {true, false}) {
    auto s = standIn({.Window = 50, .AutoAck = false});
    auto c = NewClient(base::Context(), options(*s));
    ASSERT_TRUE(c) << c.error().Text();
    for (int i = 0; i < 20; ++i) ASSERT_TRUE((*c)->Ship(line(std::to_string(i)), 0s));
    ASSERT_TRUE(s->WaitFor([](auto& r) { return r.size() == 20; }));
    // Releases 1 to 5, so the second connection has to start at 6 and carry the 15 records up to
    // 20.
    s->Ack(5);
    ASSERT_TRUE(logs_.WaitFor("flow control adjusted"));
    if (cut) {
      s->Cut();
    } else {
      s->Send(R"({"v":"re"})");
    }
    ASSERT_TRUE(s->WaitFor([](auto& r) { return inOrderFrom(r, 2, 6, 20); })) << cut;
    EXPECT_TRUE(logs_.WaitFor("re-transmitting 15 previously unacked messages"));
    // Nothing is acknowledged automatically here, so without this the Drain below could not
    // finish.
    s->Ack(20);
    ASSERT_TRUE((*c)->Drain(10s));
    EXPECT_EQ(s->Connections(), 2);
    (void)(*c)->Close();
  }
}

TEST_F(ClientTest, ControlVerbs) {
  auto s = standIn({.Window = 10});
  auto c = NewClient(base::Context(), options(*s));
  ASSERT_TRUE(c) << c.error().Text();
  s->Send(R"({"v":"what"})");
  EXPECT_TRUE(logs_.WaitFor("warning: received unknown control message: what"));
  // Nothing has been shipped yet, so 99 is beyond any number in use. It only causes a warning, and
  // the connection carries on.
  s->Send(R"({"v":"ack","x":99})");
  EXPECT_TRUE(logs_.WaitFor("warning: error acking 99: unexpected acked sequence number: 99"));
  s->Send(R"({"v":"error","err":"platform says no"})");
  EXPECT_TRUE(logs_.WaitFor("error: platform says no"));

  // A window of 0 stops admission until a later "fl".
  // Frames are handled in order: once the warning of the next one is out, the window is 0.
  s->Send(R"({"v":"fl","win":0})");
  s->Send(R"({"v":"sync"})");
  ASSERT_TRUE(logs_.WaitFor("received unknown control message: sync"));
  EXPECT_TRUE(logs_.Count("flow control adjusted: 10 -> 0") == 1);
  auto refused = (*c)->Ship(line("held back"), -1ns);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrBufferFull));
  s->Send(R"({"v":"fl","win":10})");
  // The new window arrives in the background, so this call may still find a window of 0. The 5 s
  // wait lets it block until the "fl" is handled.
  EXPECT_TRUE((*c)->Ship(line("goes"), 5s));

  // A pause holds records back until it ends; the connection stays.
  s->Send(R"({"v":"bo","dur":1})");
  // The earlier record has to be out before the pause begins, so that a count of 2 can only mean
  // the record shipped during it.
  ASSERT_TRUE(s->WaitFor([](auto& r) { return r.size() == 1; }));
  std::this_thread::sleep_for(50ms);  // let the pause begin
  ASSERT_TRUE((*c)->Ship(line("after the pause"), 5s));
  EXPECT_TRUE(logs_.WaitFor("debug: backing off 1 seconds"));
  // Silence for 300 ms falls well inside the pause of 1 s; the next check then allows it to end.
  EXPECT_FALSE(s->WaitFor([](auto& r) { return r.size() == 2; }, 300ms));
  EXPECT_TRUE(s->WaitFor([](auto& r) { return r.size() == 2; }, 5s));

  // A pause asked for while one runs follows it instead of cutting it short: 2s, then 1s.
  s->Send(R"({"v":"bo","dur":2})");
  ASSERT_TRUE(logs_.WaitFor("debug: backing off 2 seconds"));
  ASSERT_TRUE((*c)->Ship(line("after both pauses"), 5s));
  std::this_thread::sleep_for(500ms);
  s->Send(R"({"v":"bo","dur":1})");
  // The earlier pause of 1 second logged the same text, so only a second occurrence shows that the
  // new request was read.
  for (int i = 0; i < 500 && logs_.Count("backing off 1 seconds") < 2; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(logs_.Count("backing off 1 seconds"), 2u);
  // Past where the second pause would end had it replaced the first; a "bo" of 0 makes the
  // client look again without asking for a pause.
  std::this_thread::sleep_for(1100ms);
  s->Send(R"({"v":"bo","dur":0})");
  // The second request came about 0.5 s into the first pause and the check starts about 1.1 s
  // later. Watching for 700 ms reaches roughly 2.3 s, which is after the 2 s pause alone would
  // have ended and before both end at 3 s.
  EXPECT_FALSE(s->WaitFor([](auto& r) { return r.size() == 3; }, 700ms));
  EXPECT_TRUE(s->WaitFor([](auto& r) { return r.size() == 3; }, 5s));
  EXPECT_EQ(s->Connections(), 1);
  (void)(*c)->Close();
}

// A binary frame is read as a control message like a text frame; one that is none breaks the
// connection, which is made again.
TEST_F(ClientTest, BinaryFramesAreControlMessagesToo) {
  auto s = standIn({.Window = 10});
  auto c = NewClient(base::Context(), options(*s));
  ASSERT_TRUE(c) << c.error().Text();
  s->SendBinary(R"({"v":"fl","win":7})");
  EXPECT_TRUE(logs_.WaitFor("debug: flow control adjusted: 10 -> 7"));
  EXPECT_EQ(s->Connections(), 1);
  // The literal is split before "fl" because a hex escape takes in every hex digit that follows,
  // and "f" is one.
  s->SendBinary(
      std::string("\x81\xa1"
                  "v\xa2"
                  "fl",
                  6));  // MessagePack, not JSON
  // A second connection header proves that the client dropped the broken connection and dialled
  // again.
  ASSERT_TRUE(s->WaitForHeaders(2));
  EXPECT_EQ(logs_.Count("warning: "), 1u);
  EXPECT_TRUE((*c)->Ship(line("after"), 5s));
  EXPECT_TRUE((*c)->Drain(10s));
  (void)(*c)->Close();
  EXPECT_TRUE(logs_.WaitFor("debug: vrx-client connection ended: "));
}

// A platform that stopped reading cannot take the close frame: Close says so, after its 5 s.
TEST_F(ClientTest, CloseReportsACloseFrameThatCouldNotGoOut) {
  // The window has to be larger than the 64 records shipped below, because no acknowledgement ever
  // makes room.
  auto s = standIn({.Window = 1000, .AutoAck = false});
  auto c = NewClient(base::Context(), options(*s));
  ASSERT_TRUE(c) << c.error().Text();
  s->StopReading();
  // Far more than the socket buffers on both ends hold.
  for (int i = 0; i < 64; ++i) ASSERT_TRUE((*c)->Ship(line(std::string(1 << 20, 'x')), 0s));
  // Lets the client write until the socket accepts no more, so that the close frame finds the way
  // blocked.
  std::this_thread::sleep_for(200ms);
  auto closed = (*c)->Close();
  ASSERT_FALSE(closed.Err);
  EXPECT_EQ(closed.Err.error().Text(), "websocket: close frame not sent within 5s");
  EXPECT_FALSE(closed.Unacked.empty());
  // The failed close is also kept as the client's last error, so it can still be read after Close
  // has returned.
  ASSERT_TRUE((*c)->GetLastError());
  EXPECT_EQ((*c)->GetLastError()->Text(), closed.Err.error().Text());
}

TEST_F(ClientTest, FirstConnectionFailures) {
  {
    // An error as the first frame makes NewClient itself fail with the platform's text, which is
    // also reported once through OnError.
    auto s = standIn({.FirstFrame = R"({"v":"error","err":"bad installation key"})"});
    auto c = NewClient(base::Context(), options(*s));
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Text(), "bad installation key");
    EXPECT_EQ(logs_.Count("error: bad installation key"), 1u);
  }
  {
    // The platform never answers, so only the context's 300 ms end the attempt.
    auto s = standIn({.Answer = false});
    auto c = NewClient(base::Context().WithTimeout(300ms), options(*s));
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().Is(base::ErrorKind::kTimeout)) << c.error().Text();
  }
  {
    // Nothing listens there: one failed dial, reported once.
    uint16_t port;
    {
      // Starts a platform just to learn a port, then destroys it so that the dial finds no
      // listener.
      auto gone = standIn();
      port = gone->Port();
    }
    // This short-lived platform only supplies a URL, which the next line replaces.
    auto opts = options(*standIn());
    opts.DestURL = "wss://localhost:" + std::to_string(port) + "/vrx";
    auto c = NewClient(base::Context(), opts);
    ASSERT_FALSE(c);
    EXPECT_EQ(logs_.Count("error: Dial(): "), 1u);
    // Only a lost connection is retried with a back-off; a failed first dial goes straight back to
    // the caller.
    EXPECT_EQ(logs_.Count("Dial attempt"), 0u);
  }
}

TEST_F(ClientTest, DrainAndCloseReportUnacked) {
  auto s = standIn({.Window = 10, .AutoAck = false});
  auto c = NewClient(base::Context(), options(*s));
  ASSERT_TRUE(c) << c.error().Text();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE((*c)->Ship(line(std::to_string(i)), 0s));
  ASSERT_TRUE(s->WaitFor([](auto& r) { return r.size() == 5; }));
  s->Ack(3);
  ASSERT_TRUE(s->WaitFor([](auto&) { return true; }));
  // The acknowledgement is handled in the background, so this polls for up to about 500 ms until
  // only 4 and 5 are left. GetUnsent counts records that were sent but not yet acknowledged.
  for (int i = 0; i < 100 && (*c)->GetUnsent().size() != 2; ++i) std::this_thread::sleep_for(5ms);
  auto drained = (*c)->Drain(200ms);
  ASSERT_FALSE(drained);
  const auto* d = drained.error().As<DrainError>();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Unacked, 2);
  EXPECT_EQ(d->FirstSeq, 4u);
  EXPECT_EQ(d->LastSeq, 5u);
  EXPECT_TRUE(drained.error().Is(base::ErrDeadlineExceeded));
  // A drain ends admission even when it fails, so Ship returns at once despite its unlimited wait.
  EXPECT_TRUE((*c)->Ship(line("late"), 0s).error().Is(ErrClientClosed));
  auto closed = (*c)->Close();
  ASSERT_EQ(closed.Unacked.size(), 2u);
  EXPECT_EQ(closed.Unacked[0]->TextPayload, "3");
  // A second Close reports the same leftovers again, so they are not lost if the first result is
  // dropped.
  EXPECT_EQ((*c)->Close().Unacked.size(), 2u);
}

TEST_F(ClientTest, Receipts) {
  auto s = standIn({.Window = 10, .AutoAck = false});
  auto c = NewClient(base::Context(), options(*s));
  ASSERT_TRUE(c) << c.error().Text();
  auto first = (*c)->ShipWithReceipt(line("a"), 0s);
  auto second = (*c)->ShipWithReceipt(line("b"), 0s);
  ASSERT_TRUE(first && second);
  auto obs = (*c)->ObserveReceipt(*first);
  EXPECT_EQ(obs.Frame, kReceiptFrameAdmitted);
  EXPECT_EQ(obs.Lifetime, kReceiptLifetimeOpen);
  ASSERT_TRUE(s->WaitFor([](auto& r) { return r.size() == 2; }));
  // Acknowledges only the first record. The second stays open, so that Close can abandon it
  // further down.
  s->Ack(1);
  ASSERT_TRUE((*c)->WaitForReceipts(base::Context().WithTimeout(5s), {*first}));
  EXPECT_EQ((*c)->ObserveReceipt(*first).Frame, kReceiptFrameAcknowledged);

  auto other = NewClient(base::Context(), options(*s));
  ASSERT_TRUE(other);
  auto foreign = (*other)->ShipWithReceipt(line("c"), 0s);
  ASSERT_TRUE(foreign);
  // The other client numbers its records from 1 too, so a receipt has to be tied to its client and
  // not just to a number.
  EXPECT_EQ((*c)->ObserveReceipt(*foreign).Frame, kReceiptFrameUnknown);
  // The context has no deadline, so a foreign receipt has to be refused at once; waiting for it
  // would never end.
  EXPECT_TRUE((*c)->WaitForReceipts(base::Context(), {*foreign}).error().Is(ErrInvalidReceipt));
  (void)(*other)->Close();

  (void)(*c)->Close();
  // Close settles what is still open: the unacknowledged receipt becomes abandoned, while the
  // acknowledged one keeps its state.
  obs = (*c)->ObserveReceipt(*second);
  EXPECT_EQ(obs.Frame, kReceiptFrameAbandoned);
  EXPECT_EQ(obs.Lifetime, kReceiptLifetimeClosed);
  EXPECT_EQ((*c)->ObserveReceipt(*first).Frame, kReceiptFrameAcknowledged);
}

TEST_F(ClientTest, CrashReportGoesOutOnceAndComesBackAfterAFailure) {
  int delivered = 0;
  // One report is shared by every client in this test, and they have to agree among themselves on
  // who sends it.
  auto report = CrashReport::New("stack trace", [&] { ++delivered; });
  {
    auto refusing = standIn({.FirstFrame = R"({"v":"error","err":"no"})"});
    auto opts = options(*refusing);
    opts.CrashReport = report;
    ASSERT_FALSE(NewClient(base::Context(), opts));
    EXPECT_NE(refusing->Headers().at(0).find("\"crash_report\":\"stack trace\""),
              std::string::npos);
  }
  // The report went out in the header, but the platform refused the connection. That does not
  // count as delivered, so the next client may send it again.
  EXPECT_EQ(delivered, 0);
  auto s = standIn();
  auto opts = options(*s);
  opts.CrashReport = report;
  // The first client to connect takes the report. The second finds it gone and leaves the field
  // out of its header.
  auto a = NewClient(base::Context(), opts);
  auto b = NewClient(base::Context(), opts);
  ASSERT_TRUE(a && b);
  auto headers = s->Headers();
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_NE(headers[0].find("\"crash_report\":\"stack trace\""), std::string::npos);
  EXPECT_EQ(headers[1].find("crash_report"), std::string::npos);
  EXPECT_EQ(delivered, 1);
}

TEST_F(ClientTest, TestSinkModeKeepsNothing) {
  // No identity and no destination are set, so this mode has to work without either.
  ClientOptions o;
  o.TestSinkMode = true;
  auto c = NewClient(base::Context(), o);
  ASSERT_TRUE(c);
  EXPECT_TRUE((*c)->Ship(line("x"), 0s));
  EXPECT_TRUE((*c)->GetUnsent().empty());
  // Records are accepted and dropped here, so no acknowledgement could ever settle a receipt. The
  // call fails instead of returning one.
  EXPECT_EQ((*c)->ShipWithReceipt(line("x"), 0s).error().Text(),
            "admission receipt unavailable in test sink mode");
  EXPECT_TRUE((*c)->Drain(0s));
  EXPECT_TRUE((*c)->Close().Unacked.empty());
}

TEST_F(ClientTest, SiteURLComesFromTheOrganization) {
  auto s = standIn();
  std::string wss;
  // The handler reads wss anew for each request, so the test can change the answer between two
  // clients without starting another server.
  nettest::TestHTTPServer api(
      [&](const nettest::TestRequest& r) {
        if (r.Target.find("/v1/orgs/6d3b1f3e-2c1a-4e8f-9a77-1b2c3d4e5f60/url") != 0) {
          return nettest::TestHTTPServer::Response(404, "{}");
        }
        return nettest::TestHTTPServer::Response(200, R"({"url":{"hv_wss":")" + wss + "\"}}");
      },
      cert_);
  (void)os::Setenv("HV_API_URL", "https://localhost:" + std::to_string(api.Port()));
  auto opts = options(*s);
  // Without a destination the client asks the API for the organization's address.
  opts.DestURL.clear();
  auto missing = NewClient(base::Context(), opts);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "site url for org not found");

  // The API supplies only host and port; the client adds the rest of the URL itself.
  wss = "localhost:" + std::to_string(s->Port());
  auto c = NewClient(base::Context(), opts);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(s->Connections(), 1);

  base::CancelSource cancel;
  cancel.Cancel();
  auto cancelled = NewClient(cancel.GetContext(), opts);
  ASSERT_FALSE(cancelled);
  // Only the beginning of the text is compared, since the cause follows it. The next check shows
  // that the cause can still be matched.
  EXPECT_EQ(cancelled.error().Text().rfind("context cancelled during URL resolution: ", 0), 0u)
      << cancelled.error().Text();
  EXPECT_TRUE(cancelled.error().Is(base::ErrCancelled));
  (void)os::Unsetenv("HV_API_URL");
}

// An unreachable platform is retried with a back-off until it answers again; every record
// still held then goes out on the new connection.
TEST_F(ClientTest, ReconnectsAfterThePlatformComesBack) {
  // Without acknowledgements the record is still held when this platform disappears.
  auto first = standIn({.AutoAck = false});
  std::mutex mu;
  std::string url = first->URL();
  auto opts = options(*first);
  // Called again for each reconnection attempt, in the background, which is why the address is
  // read under a lock.
  opts.GenURL = [&] {
    std::lock_guard lk(mu);
    return url;
  };
  auto c = NewClient(base::Context(), opts);
  ASSERT_TRUE(c) << c.error().Text();
  ASSERT_TRUE((*c)->Ship(line("kept"), 0s));
  ASSERT_TRUE(first->WaitFor([](auto& r) { return r.size() == 1; }));
  first.reset();  // the platform goes away
  // The replacement starts only after an attempt has failed and a retry is scheduled, so the
  // back-off path is certain to be used.
  ASSERT_TRUE(logs_.WaitFor("warning: error reconnecting: "));
  ASSERT_TRUE(logs_.WaitFor("debug: vrx-client retry in "));
  auto second = standIn();
  {
    std::lock_guard lk(mu);
    url = second->URL();
  }
  // The record keeps number 1 on the new platform, because numbers belong to the client and not to
  // the connection.
  ASSERT_TRUE(second->WaitFor([](auto& r) { return r.size() == 1 && r[0].Seq == 1; }));
  ASSERT_TRUE((*c)->Drain(10s));
  (void)(*c)->Close();
}

TEST_F(ClientTest, CloseEndsAReconnectionWaitPromptly) {
  // With a first wait this long, a Close that returns within 5 s must have interrupted it.
  SetInitialReconnectBackoff(30s);
  auto s = standIn();
  auto opts = options(*s);
  std::string url = s->URL();
  opts.GenURL = [&] { return url; };
  auto c = NewClient(base::Context(), opts);
  ASSERT_TRUE(c) << c.error().Text();
  url = "wss://localhost:1/vrx";
  s->Cut();
  ASSERT_TRUE(logs_.WaitFor("debug: vrx-client retry in "));
  const auto start = std::chrono::steady_clock::now();
  (void)(*c)->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // Puts the suite's value back; otherwise later reconnections in the same process would wait 30
  // s.
  SetInitialReconnectBackoff(20ms);
}

TEST_F(ClientTest, LivenessModePingsWithinTheTimeout) {
  auto s = standIn();
  auto opts = options(*s);
  opts.LivenessTimeout = 300ms;
  auto c = NewClient(base::Context(), opts);
  ASSERT_TRUE(c) << c.error().Text();
  // Lasts more than three liveness timeouts, so a connection whose pings went unanswered would
  // have been dropped. About ten pings fit into this time, and asking for only 3 leaves room for a
  // slow machine.
  std::this_thread::sleep_for(1s);
  EXPECT_GE(s->Pings(), 3);  // every 100 ms; the default mode pings every 30 s
  EXPECT_EQ(s->Connections(), 1);
  (void)(*c)->Close();
}

}  // namespace
}  // namespace vrxclient
