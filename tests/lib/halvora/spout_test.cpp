#include "lib/halvora/spout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "lib/halvora/logger.h"
#include "lib/halvora/organization.h"
#include "process_counts.h"
#include "stream_standin.h"
#include "test_pki.h"

namespace halvora {
namespace {

using namespace std::chrono_literals;
using testing::StreamStandin;

constexpr const char* kOID = "7e41e07b-c44c-43a3-b78d-41f34204789d";
constexpr const char* kKey = "0b6a6f4e-3c3a-4c59-9a53-3c1d7b9b2f10";

// The information lines the stream writes, for tests to wait on.
class LinesLogger final : public HVLogger {
 public:
  // Only information lines are kept, because closures, failed reconnects and refused messages are
  // reported at that level; a WaitFor on any other level would run into its limit.
  void Debug(std::string_view) override {}
  void Error(std::string_view) override {}
  void Fatal(std::string_view) override {}
  void Trace(std::string_view) override {}
  void Warn(std::string_view) override {}
  void Info(std::string_view msg) override {
    {
      std::lock_guard lk(mu_);
      lines_.emplace_back(msg);
    }
    // Notified after the lock is released, so a woken waiter can take the mutex straight away.
    cv_.notify_all();
  }
  // Lines that begin with `prefix`.
  std::vector<std::string> Starting(std::string_view prefix) const {
    // Returns copies, so a test can index the result while the reader thread goes on logging.
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    }
    return out;
  }
  // Counts lines since the logger was made, not since the last call: a test that has already seen
  // one line must ask for 2 to wait for the next. A line logged before the call counts too, so
  // there is no race with the writer.
  bool WaitFor(std::string_view prefix, size_t n = 1) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] {
      return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(), [&](auto& l) {
               return l.rfind(prefix, 0) == 0;
             })) >= n;
    });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Call this before advancing the clock. A thread that begins its wait after the advance would take
// its deadline from the later time and never reach it. It is satisfied by one waiter of any kind,
// so it cannot tell which thread is waiting.
void awaitWaiter(const base::FakeClock& clock) {
  ASSERT_TRUE(testing::Eventually([&] { return clock.Waiting() > 0; }));
}

// Dereferences without a check, so the text must be valid JSON.
base::Value parse(const std::string& text) { return *base::ParseJSON(text); }

class SpoutTest : public ::testing::Test {
 protected:
  // Declared before the certificate, whose initializer issues from it; members are initialized in
  // declaration order.
  nettest::TestCA ca;
  nettest::IssuedCert cert = ca.Issue();
  // Streams and collectors refer to this clock. As a fixture member it outlives the test body's
  // locals, so their shutdown can still use it.
  base::FakeClock clock;
  std::shared_ptr<LinesLogger> log = std::make_shared<LinesLogger>();

  std::shared_ptr<Organization> makeOrg(const std::string& host, const std::string& invID,
                                        base::Duration readTimeout = 121s) {
    ClientOptions o;
    o.OID = kOID;
    o.APIKey = kKey;
    o.UID = "analyst";
    o.JWT = "tok-1";
    // The stream's host is set separately below, so these tests need nothing to answer at the REST
    // address.
    o.URL = "http://127.0.0.1:1";
    auto org = NewOrganizationFromClientOptions(o, log);
    EXPECT_TRUE(org) << org.error().Text();
    StreamSettings s;
    s.Host = host;
    s.TLS = *net::TLSClientConfig::WithExtraPEM(ca.CertPEM());
    s.Clock = &clock;
    s.ReadTimeout = readTimeout;
    (*org)->WithStreamSettings(std::move(s)).WithInvestigationID(invID);
    return *org;
  }

  std::shared_ptr<Spout> makeSpout(Organization& org, const std::string& invID = "inv-1") {
    auto s = NewSpout(org, "event", {WithInvestigationID(invID)});
    EXPECT_TRUE(s) << s.error().Text();
    return *s;
  }
};

TEST_F(SpoutTest, MakeInteractiveSendsTheHeaderOnceAndCloseEndsTheStream) {
  StreamStandin stream(cert);
  // An empty investigation ID, so interactive mode must be refused; the count of accepted
  // connections below shows that the refusal comes before any connection.
  auto plain = makeOrg(stream.Host(), "");
  auto r = plain->MakeInteractive();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "investigation ID must be set for interactive mode to be enabled");
  // Data types are matched by case: "event" is accepted in makeSpout.
  auto bad = NewSpout(*plain, "EVENT");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid data type: EVENT");
  EXPECT_EQ(stream.Accepted(), 0);

  auto org = makeOrg(stream.Host(), "inv-1");
  // One confirmation is enough for both calls, since the second must find the stream running and
  // open no other connection.
  stream.Confirm();
  ASSERT_TRUE(org->MakeInteractive());
  ASSERT_TRUE(org->MakeInteractive());
  ASSERT_EQ(stream.Headers().size(), 1u);
  // Compared as exact text, so key order and the closing newline are part of what is checked.
  EXPECT_EQ(stream.Headers()[0],
            std::string(R"({"oid":")") + kOID + R"(","api_key":")" + kKey +
                R"(","jwt":"tok-1","type":"event","inv_id":"inv-1","uid":"analyst",)" +
                R"("resume_context":{"oid":")" + kOID + "\"}}\n");
  EXPECT_EQ(stream.Targets()[0], "GET /ws");

  // The platform sees the connection end, without a close frame, once Close returns.
  std::promise<bool> sawClose;
  stream.Then([&](nettest::WsPeer& p) {
    nettest::WsFrame f;
    bool close = false;
    while (p.Read(f)) close = close || f.Opcode == 8;
    sawClose.set_value(close);
    return false;
  });
  org->Close();
  auto ended = sawClose.get_future();
  ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(ended.get());
  ASSERT_TRUE(org->MakeInteractive()) << "a stopped stream is kept, not replaced";
  EXPECT_EQ(stream.Accepted(), 1);
}

TEST_F(SpoutTest, RoutesTracesCollectorsAndTheQueue) {
  StreamStandin stream(cert);
  auto org = makeOrg(stream.Host(), "inv-1");
  auto spout = makeSpout(*org);
  auto mine = NewFutureResults(clock);
  // Registered before Start, because the first frame for it is sent even ahead of the
  // confirmation.
  spout->RegisterFutureResults("inv-1/a", mine, 600s);

  stream.Text(R"({"routing":{"investigation_id":"inv-1/a"},"n":1})");  // before the trace
  stream.Confirm();
  // The count is cut to a whole number, so 2.9 adds 2.
  stream.Text(R"({"__trace":"dropped","n":2.9})");
  stream.Confirm();
  // A trace that is not a string is no control message: the frame goes to the queue whole.
  stream.Text(R"({"__trace":5,"kept":true})");
  // No collector has this ID, so the frame falls through to the spout's queue. The number is 2^53
  // + 1, which a double would round to 9007199254740992.
  stream.Text(R"({"routing":{"investigation_id":"inv-1/zzz"},"big":9007199254740993})");
  stream.Text(R"({"routing":{"investigation_id":"inv-1/a","event_type":"CLOUD_NOTIFICATION"}})");
  stream.Text(R"({"routing":{"investigation_id":"inv-1/a"},"n":2})");
  // Must be logged and skipped without ending the connection, or the frame after it would not be
  // counted.
  stream.Text("not json");
  stream.Text(R"({"__trace":"dropped","n":18446744073709551615})");
  ASSERT_TRUE(spout->Start());

  auto first = spout->Get();
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(*first, parse(R"({"__trace":5,"kept":true})"));
  auto second = spout->Get();
  ASSERT_TRUE(second) << second.error().Text();
  ASSERT_TRUE(second->at("big").is_int64());
  EXPECT_EQ(second->at("big").get_int64(), 9007199254740993) << "integers must stay exact";

  // The collector's queue yields its three frames in the order sent: n 1, the notification, n 2.
  std::vector<base::Value> got;
  for (int i = 0; i < 3; ++i) {
    auto m = mine->GetWithTimeout(600s);
    ASSERT_TRUE(m) << m.error().Text();
    got.push_back(*m);
  }
  EXPECT_EQ(got[0].at("n"), 1);
  EXPECT_EQ(got[1].at("routing").at("event_type"), "CLOUD_NOTIFICATION");
  EXPECT_EQ(got[2].at("n"), 2);
  EXPECT_TRUE(mine->WasReceived());
  // The results list is separate from the queue: the three gets above emptied the queue, yet n 1
  // and n 2 are still here.
  auto responses = mine->GetNewResponses(0s);
  ASSERT_EQ(responses.size(), 2u) << "the notification stays out of the results list";

  ASSERT_TRUE(log->WaitFor("error processing message: error unmarshaling message: "));
  // 2 from 2.9, then a count beyond 64 bits that saturates rather than wraps.
  ASSERT_TRUE(testing::Eventually([&] { return spout->GetDropped() == INT64_MAX; }))
      << spout->GetDropped();
  spout->ResetDroppedCounter();
  EXPECT_EQ(spout->GetDropped(), 0);

  // Runs on its own thread because the call blocks until this one moves the clock.
  auto none = std::async(std::launch::async, [&] { return spout->GetWithTimeout(1s); });
  awaitWaiter(clock);
  clock.Advance(1s);
  EXPECT_EQ(none.get().error().Text(), "timeout waiting for message");
}

TEST_F(SpoutTest, AFullOrClosedCollectorCountsTheMessageDropped) {
  StreamStandin stream(cert);
  auto org = makeOrg(stream.Host(), "inv-1");
  auto spout = makeSpout(*org);
  auto c = NewFutureResults(clock);
  spout->RegisterFutureResults("inv-1/q", c, 600s);
  stream.Confirm();
  stream.Then([](nettest::WsPeer& p) {
    // The collector's queue holds 100: numbers 0 to 99 fill it and number 100 is refused, which
    // gives one drop while the results list still takes all 101.
    for (int i = 0; i < 101; ++i) {
      p.Send(1, R"({"routing":{"investigation_id":"inv-1/q"},"i":)" + std::to_string(i) + "}");
    }
    return true;
  });
  ASSERT_TRUE(spout->Start());
  ASSERT_TRUE(log->WaitFor("error processing message: future queue full"));
  EXPECT_EQ(spout->GetDropped(), 1);
  EXPECT_EQ(c->GetNewResponses(0s).size(), 101u) << "a response the queue refused is kept";

  c->Close();
  stream.Text(R"({"routing":{"investigation_id":"inv-1/q"},"late":true})");
  // A closed collector gives the same error text as a full one, so this waits for the second such
  // line.
  ASSERT_TRUE(log->WaitFor("error processing message: future queue full", 2));
  EXPECT_EQ(spout->GetDropped(), 2);
  // What was queued before the close can still be read; the closed error comes only once the 100
  // are gone.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(c->GetWithTimeout(1s)) << i;
  EXPECT_EQ(c->GetWithTimeout(1s).error().Text(), "future results closed");
  // The list was emptied by the earlier call and the late result was not added. If this did wait,
  // nothing would advance the clock and the test would hang.
  EXPECT_TRUE(c->GetNewResponses(600s).empty()) << "a closed collector must not wait";
}

TEST_F(SpoutTest, AFullQueueWaitsThenDrops) {
  StreamStandin stream(cert);
  auto org = makeOrg(stream.Host(), "inv-1");
  auto spout = makeSpout(*org);
  stream.Confirm();
  stream.Then([](nettest::WsPeer& p) {
    // The queue holds 1024: numbers 0 to 1023 fill it, and the reader blocks on number 1024 for up
    // to 10 seconds of clock time.
    for (int i = 0; i < 1025; ++i) p.Send(1, "{\"i\":" + std::to_string(i) + "}");
    return true;
  });
  ASSERT_TRUE(spout->Start());
  awaitWaiter(clock);  // the reader, waiting for room for the last one
  EXPECT_EQ(spout->GetDropped(), 0);
  clock.Advance(10s);
  ASSERT_TRUE(log->WaitFor("error processing message: queue full after timeout"));
  EXPECT_EQ(spout->GetDropped(), 1);
  auto m = spout->Get();
  ASSERT_TRUE(m);
  // The message given up is the newest; the oldest is still at the front.
  EXPECT_EQ(m->at("i"), 0);
}

// The first connection leaves the platform's close frame unanswered, later ones answer it; a
// normal closure is not logged; a silent connection times out; and every connection sends the
// header again while registrations carry over.
TEST_F(SpoutTest, ReconnectsAfterClosesAndSilence) {
  StreamStandin stream(cert);
  auto org = makeOrg(stream.Host(), "inv-1", 300ms);
  auto spout = makeSpout(*org);
  auto c = NewFutureResults(clock);
  spout->RegisterFutureResults("inv-1/r", c, 600s);
  // Steps are shared out across connections: the first plays this and the 4000 close, the second
  // the 1000 close, the third the text and then silence. A reconnected stream therefore gets its
  // messages without a new confirmation.
  stream.Confirm();
  stream.CloseWith(4000);
  stream.CloseWith(1000);
  stream.Text(R"({"routing":{"investigation_id":"inv-1/r"},"after":"reconnects"})");
  ASSERT_TRUE(spout->Start());

  auto m = c->GetWithTimeout(600s);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->at("after"), "reconnects");
  // Four headers are the first connection plus one reconnect each after the 4000 close, the 1000
  // close and the silence.
  ASSERT_TRUE(stream.WaitHeaders(4)) << "no reconnect after a silent connection";
  ASSERT_TRUE(stream.WaitEchoes(2));
  EXPECT_EQ(stream.CloseEchoes(), (std::vector<bool>{false, true}));
  for (const auto& h : stream.Headers()) EXPECT_EQ(h, stream.Headers()[0]);
  ASSERT_TRUE(log->WaitFor("stream closed: ", 2));
  auto closed = log->Starting("stream closed: ");
  EXPECT_NE(closed[0].find("4000"), std::string::npos) << closed[0];
  EXPECT_EQ(closed[1], "stream closed: websocket: no frame received within 300ms");
  spout->Shutdown();
  EXPECT_EQ(log->Starting("stream closed: ").size(), 2u) << "a stop is not logged";
}

// With the platform gone the reader retries after each wait; shutting the stream down then
// wakes every waiter at once and leaves no thread and no socket behind.
TEST_F(SpoutTest, ShutdownDuringReconnectsWakesEveryoneAndLeavesNothing) {
  // Made first, so that whatever a handle sets up once is in the counts taken now; a thread
  // started and ended first too, since a thread sanitizer adds its own at the first.
  auto warm = makeOrg("127.0.0.1:1", "inv-1");
  std::thread([] {}).join();
  // Read only in the Linux block at the end, hence the attribute.
  [[maybe_unused]] const size_t threads = testing::Threads(), fds = testing::Descriptors(),
                                socks = testing::Sockets();
  // Held by pointer so that it can be destroyed while the spout is still running.
  auto stream = std::make_unique<StreamStandin>(cert);
  std::shared_ptr<Organization> live = makeOrg(stream->Host(), "inv-1");
  auto spout = makeSpout(*live);
  auto c = NewFutureResults(clock);
  spout->RegisterFutureResults("inv-1/w", c, 600s);
  stream->Confirm();
  ASSERT_TRUE(spout->Start());
  // Ends the connection and the listener together, so the reader's reconnects fail.
  stream.reset();

  ASSERT_TRUE(log->WaitFor("reconnect failed: failed to reconnect: "));
  awaitWaiter(clock);
  EXPECT_NE(log->Starting("reconnect failed: ")[0].find(", retrying in 5 seconds..."),
            std::string::npos);
  clock.Advance(5s);
  ASSERT_TRUE(log->WaitFor("reconnect failed: ", 2)) << "no second attempt after the wait";
  awaitWaiter(clock);

  auto get = std::async(std::launch::async, [&] { return spout->Get(); });
  auto collect = std::async(std::launch::async, [&] { return c->Get(); });
  // Real time, to let both threads block first. awaitWaiter would not help, as the reader's retry
  // wait already satisfies it.
  std::this_thread::sleep_for(50ms);
  spout->Shutdown();
  ASSERT_EQ(get.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(get.get().error().Text(), "spout stopped");
  ASSERT_EQ(collect.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(collect.get().has_value());
  // Stopping in the middle of the retry wait must not cause or log a third attempt.
  EXPECT_EQ(log->Starting("reconnect failed: ").size(), 2u);

  auto late = NewFutureResults(clock);
  spout->RegisterFutureResults("inv-1/late", late, 600s);
  EXPECT_EQ(late->GetWithTimeout(0s).error().Text(), "future results closed")
      << "a collector registered on a stopped stream must be closed at once";
#ifdef __linux__
  // The waiters' own threads end just after their answers: wait for that, not for a count.
  EXPECT_TRUE(testing::Eventually([&] { return testing::Threads() <= threads; }))
      << testing::Threads() << " threads, " << threads << " before";
  EXPECT_TRUE(testing::Eventually([&] { return testing::Sockets() <= socks; }))
      << testing::Sockets() << " sockets, " << socks << " before";
  spout.reset();  // with the closed connection it kept
  EXPECT_EQ(testing::Descriptors(), fds);
#endif
}

TEST_F(SpoutTest, WithoutConfirmationStartFailsAndStops) {
  StreamStandin stream(cert);
  auto org = makeOrg(stream.Host(), "inv-1");
  auto spout = makeSpout(*org);
  auto c = NewFutureResults(clock);
  spout->RegisterFutureResults("inv-1/s", c, 600s);
  auto started = std::async(std::launch::async, [&] { return spout->Start(); });
  // Connecting takes real time, so the header is awaited before looking for the wait that the
  // clock controls.
  ASSERT_TRUE(stream.WaitHeaders(1));
  awaitWaiter(clock);
  clock.Advance(10s);
  auto r = started.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "timeout waiting for connection confirmation");
  // A failed Start leaves the stream stopped, so readers and collectors get an answer instead of
  // blocking.
  EXPECT_EQ(spout->Get().error().Text(), "spout stopped");
  EXPECT_EQ(c->GetWithTimeout(1s).error().Text(), "future results closed");
  spout->Shutdown();  // again: harmless
}

TEST_F(SpoutTest, TheSweepClosesACollectorAtTheFirstSweepAfterItsExpiry) {
  StreamStandin stream(cert);
  auto org = makeOrg(stream.Host(), "inv-1");
  auto spout = makeSpout(*org);
  stream.Confirm();
  ASSERT_TRUE(spout->Start());
  auto c = NewFutureResults(clock);
  spout->RegisterFutureResults("inv-1/t", c, 90s);
  // Sweeps fall at 30, 60 and 90 seconds. At 90 the expiry is reached but not passed, so the
  // collector is still open; the sweep at 120 closes it.
  for (int sweep = 1; sweep <= 3; ++sweep) {
    clock.Advance(30s);
    EXPECT_EQ(c->GetWithTimeout(0s).error().Text(), "timeout waiting for result") << sweep;
  }
  clock.Advance(30s);
  EXPECT_EQ(c->GetWithTimeout(0s).error().Text(), "future results closed");
}

TEST(FutureResults, NewResponsesWaitForAResultOrTheClose) {
  base::FakeClock clock;
  FutureResults c(clock);
  auto waiting = std::async(std::launch::async, [&] { return c.GetNewResponses(5s); });
  awaitWaiter(clock);
  clock.Advance(5s);
  EXPECT_TRUE(waiting.get().empty());

  auto woken = std::async(std::launch::async, [&] { return c.GetNewResponses(600s); });
  awaitWaiter(clock);
  EXPECT_TRUE(c.addResult(parse(R"({"a":1})")));
  ASSERT_EQ(woken.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(woken.get().size(), 1u);

  // From here the queue holds a 1 and a 2, but the list only a 2, since the woken call took a 1.
  // The refused a 3 reaches neither, so one response and two gets remain.
  EXPECT_TRUE(c.addResult(parse(R"({"a":2})")));
  c.Close();
  EXPECT_FALSE(c.addResult(parse(R"({"a":3})")));
  EXPECT_EQ(c.GetNewResponses(600s).size(), 1u);
  EXPECT_TRUE(c.GetNewResponses(600s).empty());
  EXPECT_TRUE(c.Get().has_value()) << "queued before the close";
  EXPECT_TRUE(c.Get().has_value());
  EXPECT_FALSE(c.Get().has_value());
}

}  // namespace
}  // namespace halvora
