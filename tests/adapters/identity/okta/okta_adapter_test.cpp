/*
 * Runs the Okta adapter against a scripted local HTTP server, mainly on a fake clock, and checks
 * what it ships, when it asks and what it reports. An answer leads the collector to a wait on that
 * clock; a driver thread notices the wait and moves time on, which brings the next request.
 * Request times, log lines and errors are gathered under mutexes, since they arrive while the test
 * body is reading. A typical test builds the fixture, starts the adapter and only then the driver,
 * and polls in real time for a condition before it checks results.
 */
#include "adapters/identity/okta/okta_adapter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/timefmt.h"
#include "net/test_server.h"
#include "support/fake_client.h"
#include "support/utils/dedupe.h"
#include "support/utils/persistent_failure.h"

namespace vrx_okta {
namespace {

using namespace std::chrono_literals;
using fakes::FakeClient;
using fakes::FakeView;
using nettest::TestHTTPServer;
using nettest::TestRequest;
using TR = TestHTTPServer;

// Sent as the API key and later searched for in log lines, error texts and the masked
// configuration, so it must be a string that cannot turn up there by chance.
const std::string kKey = "00Qk-s3cr3t-Ap1-t0ken-9f8e7d";

// A scripted Okta organization: the script answers the n-th request (from 0). It notes the
// fake time of every request, and when the last one came in real time, so that the clock
// driver lets the collector reach its next wait before time moves on.
class ScriptedOkta {
 public:
  using Script = std::function<std::string(size_t n, const TestRequest&)>;
  ScriptedOkta(base::FakeClock& clock, Script script) : clock_(clock), script_(std::move(script)) {}

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(server_.Port()); }
  std::string Logs(const std::string& query = "") const {
    return Base() + "/api/v1/logs" + (query.empty() ? "" : "?" + query);
  }
  // Builds a Link header value; for after=1 the target inside the brackets ends in
  // /api/v1/logs?after=1&limit=1000, which is what the tests expect to see requested next.
  std::string NextHeader(int after) const {
    return "<" + Logs("after=" + std::to_string(after)) + "&limit=1000>; rel=\"next\"";
  }
  // A request counts from its arrival, before its answer is made. Seeing n requests therefore
  // proves that the collector got past the answers before the n-th, not that the n-th is answered.
  size_t Count() {
    std::lock_guard lk(mu_);
    return times_.size();
  }
  std::vector<base::Instant> Times() {
    std::lock_guard lk(mu_);
    return times_;
  }
  std::vector<std::string> Targets() {
    std::vector<std::string> out;
    for (const auto& r : server_.Requests()) out.push_back(r.Target);
    return out;
  }
  std::chrono::steady_clock::time_point LastReal() {
    std::lock_guard lk(mu_);
    return lastReal_;
  }

 private:
  // The index and the time are taken under one lock, so times_[n] belongs to the request the
  // script sees as n. The script runs without the lock: one that blocks or calls Count() would
  // otherwise stall every reader of mu_.
  std::string serve(const TestRequest& r) {
    size_t n;
    {
      std::lock_guard lk(mu_);
      n = times_.size();
      times_.push_back(clock_.Steady());
    }
    std::string answer = script_(n, r);
    std::lock_guard lk(mu_);
    // Set after the script has run, so the driver's quiet period starts at the answer and not at
    // the arrival of the request.
    lastReal_ = std::chrono::steady_clock::now();
    return answer;
  }

  base::FakeClock& clock_;
  Script script_;
  std::mutex mu_;
  std::vector<base::Instant> times_;
  std::chrono::steady_clock::time_point lastReal_ = std::chrono::steady_clock::now();
  // Declared last because its handler uses the members above: they exist before the server does,
  // and the server is destroyed before them.
  TestHTTPServer server_{[this](const TestRequest& r) { return serve(r); }};
};

// Advances the fake clock by `step` about every real millisecond, but only while a thread
// waits on it and not within 3 ms after an answer, so that measured gaps between requests are
// the collector's own waits however slowly it handles an answer.
class ClockDriver {
 public:
  ClockDriver(base::FakeClock& clock, ScriptedOkta& okta) : clock_(clock), okta_(okta) {}
  ~ClockDriver() { Stop(); }
  // May be called again to change the step. The old thread is joined first, because assigning to a
  // std::thread that is still joinable ends the program.
  void Run(base::Duration step) {
    Stop();
    quit_ = false;
    thread_ = std::thread([this, step] {
      while (!quit_) {
        std::this_thread::sleep_for(1ms);
        if (std::chrono::steady_clock::now() - okta_.LastReal() < 3ms) continue;
        // With nobody waiting, an advance would pass unnoticed by the collector and widen the gap
        // measured before its next request.
        if (clock_.Waiting() == 0) continue;
        clock_.Advance(step);
      }
    });
  }
  // Can be called repeatedly, and before any Run: joinable() is false when there is no thread to
  // wait for. After it returns the driver no longer moves the clock.
  void Stop() {
    quit_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Real-time wait for a condition, the clock running meanwhile.
  template <class Pred>
  static bool Until(Pred p, std::chrono::seconds limit = 60s) {
    // The limit is real time, so a condition that never comes true fails the test even when the
    // fake clock stands still.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!p()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

 private:
  base::FakeClock& clock_;
  ScriptedOkta& okta_;
  std::atomic<bool> quit_{false};
  std::thread thread_;
};

// The callbacks from Options() capture this object, so it must stay in place and outlive the
// adapter that holds them.
struct Heard {
  std::mutex mu;
  std::vector<std::string> debug, warnings;
  std::vector<base::Error> errors;
  vrxclient::ClientOptions Options() {
    vrxclient::ClientOptions o;
    o.DebugLog = [this](const std::string& s) { add(debug, s); };
    o.OnWarning = [this](const std::string& s) { add(warnings, s); };
    o.OnError = [this](const base::Error& e) {
      std::lock_guard lk(mu);
      errors.push_back(e);
    };
    return o;
  }
  void add(std::vector<std::string>& v, const std::string& s) {
    std::lock_guard lk(mu);
    v.push_back(s);
  }
  std::vector<base::Error> Errors() {
    std::lock_guard lk(mu);
    return errors;
  }
  // Matches a whole line, not a part of one. The vector comes in by reference and must be one of
  // this object's own, so that it is read only under the lock.
  bool Said(const std::vector<std::string>& where, const std::string& line) {
    std::lock_guard lk(mu);
    return std::find(where.begin(), where.end(), line) != where.end();
  }
};

// The default time lies one hour before 2026-01-01T00:00:00Z, inside the two-hour look-back
// windows used below. The uuid is pasted in without escaping, so it must not hold quotes or
// backslashes.
std::string event(const std::string& uuid, const std::string& published = "2025-12-31T23:00:00Z") {
  return R"({"uuid":")" + uuid + R"(","published":")" + published + R"(","eventType":"x"})";
}

std::string page(const std::vector<std::string>& events) {
  std::string out = "[";
  for (size_t i = 0; i < events.size(); ++i) out += (i ? "," : "") + events[i];
  return out + "]";
}

// A record without a string uuid appears as "?" instead of being left out, so that it spoils a
// comparison of lists or counts.
std::vector<std::string> uuids(FakeClient& s) {
  std::vector<std::string> out;
  for (const auto& m : s.Shipped()) {
    const auto* u = m->JsonPayload.if_contains("uuid");
    out.push_back(u && u->is_string() ? std::string(u->as_string()) : "?");
  }
  return out;
}

// Member order matters: the clock comes before the context, server and driver that refer to it,
// and the driver is destroyed before the server it watches.
struct Fixture {
  base::FakeClock clock;
  base::Context ctx{clock};
  std::shared_ptr<FakeClient> sink = std::make_shared<FakeClient>();
  Heard heard;
  std::unique_ptr<ScriptedOkta> okta;
  std::unique_ptr<ClockDriver> driver;
  utils::Started started;

  // Scripts may refer to the fixture that is still being built, because they run only on a
  // request, and none comes before Start().
  explicit Fixture(ScriptedOkta::Script script) {
    okta = std::make_unique<ScriptedOkta>(clock, std::move(script));
    driver = std::make_unique<ClockDriver>(clock, *okta);
  }
  OktaConfig Config() {
    OktaConfig c;
    c.ClientOptions = heard.Options();
    c.ApiKey = kKey;
    c.URL = okta->Base();
    return c;
  }
  // Without a sink of its own a test gets a plain view of the shared one, which hands out no
  // admission receipts. The function returns void because ASSERT_TRUE requires that.
  void Start(OktaConfig c, std::unique_ptr<utils::TrackedSink> s = nullptr) {
    if (!s) s = std::make_unique<FakeView>(sink);
    auto made = OktaAdapter::New(ctx, std::move(c), std::move(s));
    ASSERT_TRUE(made.has_value()) << made.error().Text();
    started = std::move(*made);
  }
  // Valid only after a successful Start(); the cast holds because Start() stores nothing but what
  // OktaAdapter::New made.
  OktaAdapter& Adapter() { return static_cast<OktaAdapter&>(*started.Adapter); }
  // The driver stops first, so time stands still while the adapter closes. The adapter is null if
  // Start() was not called or failed, and a test may already have closed it.
  ~Fixture() {
    driver->Stop();
    if (started.Adapter) (void)started.Adapter->Close();
  }
};

TEST(OktaAdapter, LinkedPagesDeliverEachValidEventOnceInOrder) {
  Fixture f([&](size_t n, const TestRequest&) -> std::string {
    switch (n) {
      case 0:
        // Two of the four events lack a usable uuid: one has none, one has a number. The "self"
        // link comes first, so the collector has to choose by rel and not by position.
        return TR::Response(
            200, page({event("e1"), R"({"eventType":"no uuid"})", event("e2"), R"({"uuid":5})"}),
            {{"Link", "<" + f.okta->Logs("since=x") + ">; rel=\"self\""},
             {"Link", f.okta->NextHeader(1)}});
      case 1:
        return TR::Response(429, "slow down", {{"Retry-After", "3"}});
      case 2:
        // Repeats e2 from the first page, which must not be shipped again; the empty uuid counts
        // as invalid.
        return TR::Response(200, page({event("e2"), event("e3"), R"({"uuid":""})"}),
                            {{"Link", f.okta->NextHeader(2)}});
      default:
        return TR::Response(200, "[]", {{"Link", f.okta->NextHeader(2)}});
    }
  });
  const base::Instant start = f.clock.Steady();
  // Read before the adapter starts. The clock does not move until the driver runs, so this is the
  // very time the first query must carry.
  const std::string since = base::FormatRFC3339(f.clock.Now());
  f.Start(f.Config());
  f.driver->Run(250ms);
  // Five requests are needed for the last gap, times[4] - times[3]; the fifth also proves that the
  // pages before it were handled.
  ASSERT_TRUE(ClockDriver::Until([&] { return f.okta->Count() >= 5; }));
  f.driver->Stop();

  EXPECT_EQ(uuids(*f.sink), (std::vector<std::string>{"e1", "e2", "e3"}));
  const auto targets = f.okta->Targets();
  EXPECT_EQ(targets[0], "/api/v1/logs?since=" + net::QueryEscape(since) + "&sortOrder=ASCENDING");
  EXPECT_EQ(targets[1], "/api/v1/logs?after=1&limit=1000");
  EXPECT_EQ(targets[2], targets[1]);  // the refused request is asked again
  EXPECT_EQ(targets[3], "/api/v1/logs?after=2&limit=1000");
  const auto times = f.okta->Times();
  EXPECT_GE(times[0] - start, 30s);     // the first request waits one poll interval
  EXPECT_GE(times[2] - times[1], 3s);   // Retry-After outweighs the first second of back-off
  EXPECT_LT(times[2] - times[1], 10s);  // and not a poll interval
  EXPECT_GE(times[4] - times[3], 30s);  // an empty page waits a poll interval
  EXPECT_TRUE(f.heard.Said(f.heard.warnings,
                           "okta collection: skipped 2 event(s) with missing or invalid uuid"));
  EXPECT_TRUE(f.heard.Said(f.heard.warnings,
                           "okta collection: skipped 1 event(s) with missing or invalid uuid"));
  EXPECT_TRUE(f.heard.Said(f.heard.debug, "okta collection: request_retry"));
  EXPECT_TRUE(f.heard.Said(f.heard.debug,
                           "okta vendor error: okta request retry: HTTP 429 Too Many Requests: "
                           "slow down"));
  EXPECT_TRUE(f.heard.Errors().empty());
  // One entry each for e1, e2 and e3; the repeated e2 and the invalid events add none.
  EXPECT_EQ(f.Adapter().LiveEntries(), 3u);
  EXPECT_TRUE(f.started.Adapter->Close());
  // The order is the point: the sink is drained before it is closed.
  EXPECT_EQ(f.sink->Calls(), (std::vector<std::string>{"begin drain", "drain 60", "close"}));
}

TEST(OktaAdapter, FailuresBackOffAndNotifyOncePerHour) {
  std::atomic<bool> healthy{false};
  Fixture f([&](size_t, const TestRequest&) -> std::string {
    if (healthy) return TR::Response(200, "[]", {{"Link", f.okta->NextHeader(1)}});
    // The body repeats the key, so it would reach logs and errors if the adapter passed vendor
    // text on unmasked.
    return TR::Response(503, "down for maintenance, key " + kKey);
  });
  f.Start(f.Config());
  f.driver->Run(250ms);
  // Nine requests give the eight gaps compared below. The driver takes small steps until then,
  // because a large step would blur the one-second wait.
  ASSERT_TRUE(ClockDriver::Until([&] { return f.okta->Count() >= 9; }));
  // The gaps are already recorded, so larger steps can now carry the clock through the hour.
  f.driver->Run(2s);
  ASSERT_TRUE(ClockDriver::Until([&] { return !f.heard.Errors().empty(); }));
  const auto times = f.okta->Times();
  // The wait doubles from one second and is capped: after 16 s comes 30 s, not 32 s, and it stays
  // there.
  const base::Duration want[] = {1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s};
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_GE(times[i + 1] - times[i], want[i]) << i;
    // The slack allows for time the driver moves while an answer is still being handled (the
    // clock has other waiters); it stays below the next step of the sequence.
    EXPECT_LT(times[i + 1] - times[i], want[i] + std::max<base::Duration>(2s, want[i] / 4)) << i;
  }
  // Another half hour of failure adds nothing; the report came once the hour was full.
  const base::Instant firstReport = f.clock.Steady();
  ASSERT_TRUE(ClockDriver::Until([&] { return f.clock.Steady() - firstReport > 30min; }));
  auto errors = f.heard.Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_GE(firstReport - times[0], 1h);
  EXPECT_TRUE(errors[0].Is(utils::ErrPersistentVendorFailure));
  // The report matches both the outage and its cause, so a caller can test for either.
  EXPECT_TRUE(errors[0].Is(ErrRequestRetry));
  // rfind with position 0 matches only at the start, so this checks a prefix and leaves the rest
  // of the text open.
  EXPECT_EQ(errors[0].Text().rfind("Okta API unavailable or invalid for a continuous retry "
                                   "interval: okta request retry: HTTP 503 Service Unavailable: "
                                   "down for maintenance, key [REDACTED]",
                                   0),
            0u)
      << errors[0].Text();
  // A good page ends the episode; the next hour of failure reports again.
  healthy = true;
  const size_t before = f.okta->Count();
  ASSERT_TRUE(ClockDriver::Until([&] { return f.okta->Count() > before; }));
  healthy = false;
  ASSERT_TRUE(ClockDriver::Until([&] { return f.heard.Errors().size() >= 2; }));
  {
    // The adapter is still running and may add lines, so the list is read under its lock.
    std::lock_guard lk(f.heard.mu);
    for (const auto& line : f.heard.debug) EXPECT_EQ(line.find(kKey), std::string::npos);
  }
}

TEST(OktaAdapter, RejectedCredentialsNotifyEveryTimeAndNeverCountAsAnOutage) {
  Fixture f([&](size_t, const TestRequest& r) -> std::string {
    // Echoes the Authorization header back, which puts the key into the vendor's error text; the
    // loop below checks that it does not survive there.
    return TR::Response(401, R"({"errorSummary":"Invalid token provided","got":")" +
                                 std::string(r.Headers.Get("Authorization").value_or("")) + "\"}");
  });
  f.Start(f.Config());
  const base::Instant start = f.clock.Steady();
  f.driver->Run(5s);
  // Twice the hour after which the 503 answers above were reported as an outage.
  ASSERT_TRUE(ClockDriver::Until([&] { return f.clock.Steady() - start > 2h; }));
  f.driver->Stop();
  const auto times = f.okta->Times();
  // At one request per 30 s, two hours hold at most 240. The lower bound of 100 leaves room for
  // driver steps and real-time delays.
  ASSERT_GE(times.size(), 100u);
  for (size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 30s);
  const auto errors = f.heard.Errors();
  ASSERT_FALSE(errors.empty());
  for (const auto& e : errors) {
    EXPECT_TRUE(e.Is(ErrCredentialsRejected)) << e.Text();
    EXPECT_FALSE(e.Is(utils::ErrPersistentVendorFailure)) << e.Text();
    EXPECT_EQ(e.Text().find(kKey), std::string::npos) << e.Text();
  }
  EXPECT_FALSE(f.started.Stopped->IsClosed());  // it stays up and keeps asking
}

// Pages of fresh events, each followed by an empty one; every record is acknowledged.
TEST(OktaAdapter, LiveHistoryStaysBoundedOverAWeek) {
  constexpr int kPerPage = 100;
  std::atomic<int> pages{0};
  Fixture f([&](size_t n, const TestRequest&) -> std::string {
    // Odd requests get an empty page, which sends the collector into its poll wait. Each round is
    // thus two requests: one page of events and one empty page.
    if (n % 2 == 1) return TR::Response(200, "[]", {{"Link", f.okta->NextHeader(int(n))}});
    std::vector<std::string> events;
    for (int i = 0; i < kPerPage; ++i)
      events.push_back(event(std::to_string(n) + "-" + std::to_string(i)));
    ++pages;
    return TR::Response(200, page(events), {{"Link", f.okta->NextHeader(int(n))}});
  });
  OktaConfig c = f.Config();
  c.PollInterval = 10min;
  f.Start(std::move(c));
  size_t most = 0;
  // Time jumps from one wait to the next, and only once the collector waits: a request in
  // flight never sees the clock move, so none times out on it, and no jump is lost.
  for (size_t k = 1; k <= 7 * 24 * 6; ++k) {
    ASSERT_TRUE(ClockDriver::Until([&] { return f.clock.Waiting() > 0; }, 30s)) << k;
    // One second more than the poll interval, so a single jump ends the wait.
    f.clock.Advance(10min + 1s);
    // Round k ends with request 2k, the empty page. Only then is the history measured, with this
    // round's events in it.
    ASSERT_TRUE(ClockDriver::Until([&] { return f.okta->Count() >= 2 * k; }, 30s)) << k;
    most = std::max(most, f.Adapter().LiveEntries());
  }
  // 30 minutes of events, and what came in before the latest confirmation and expiry.
  EXPECT_LE(most, 6u * kPerPage);
  EXPECT_EQ(pages.load(), 7 * 24 * 6);
  EXPECT_EQ(uuids(*f.sink).size(), size_t(pages.load()) * kPerPage);
  // A request that timed out or failed would have left this line, and its repeat would have upset
  // the even and odd turns of the script.
  EXPECT_TRUE(f.heard.Said(f.heard.debug, "okta collection: request_retry") == false);
}

TEST(OktaAdapter, AFullHistoryWaitsForConfirmation) {
  std::atomic<int> served{0};
  Fixture f([&](size_t n, const TestRequest&) -> std::string {
    std::vector<std::string> events;
    for (int i = 0; i < 1000; ++i)
      events.push_back(event(std::to_string(n) + "-" + std::to_string(i)));
    ++served;
    return TR::Response(200, page(events), {{"Link", f.okta->NextHeader(int(n))}});
  });
  // Without acknowledgements no entry is confirmed, so the history fills up instead of being
  // trimmed.
  f.sink->AutoAck = false;
  f.Start(f.Config());
  f.driver->Run(1s);
  ASSERT_TRUE(ClockDriver::Until(
      [&] { return f.heard.Said(f.heard.debug, "okta collection: live_history_pressure"); }));
  const int stalled = served.load();
  const base::Instant at = f.clock.Steady();
  // Ten minutes on the fake clock, many poll intervals, in which no further page may be asked for.
  ASSERT_TRUE(ClockDriver::Until([&] { return f.clock.Steady() - at > 10min; }));
  EXPECT_EQ(served.load(), stalled);
  EXPECT_EQ(f.Adapter().LiveEntries(), kLiveCapacity);
  // What was shipped matches the capacity exactly: nothing goes out that the history could not
  // remember.
  EXPECT_EQ(uuids(*f.sink).size(), kLiveCapacity);
  f.sink->AckAll();
  // More than one page beyond the stall shows that collection is running again and did not just
  // finish a pending step.
  ASSERT_TRUE(ClockDriver::Until([&] { return served.load() > stalled + 1; }));
  EXPECT_LE(f.Adapter().LiveEntries(), kLiveCapacity);
  const auto shipped = uuids(*f.sink);
  // The sizes agree only if no uuid was shipped twice, including across the stall and the restart.
  EXPECT_EQ(std::set<std::string>(shipped.begin(), shipped.end()).size(), shipped.size());
}

TEST(OktaAdapter, AFailedAdmissionIsReportedBeforeTheAdapterStops) {
  Fixture f([&](size_t, const TestRequest&) -> std::string {
    return TR::Response(200, page({event("a")}), {{"Link", f.okta->NextHeader(1)}});
  });
  // Refuses every message, so the first event already fails admission.
  f.sink->Outcome = [](const vrxclient::MessagePtr&, base::Duration) -> std::optional<base::Error> {
    return base::Error("sensor quota exceeded");
  };
  f.Start(f.Config());
  f.driver->Run(1s);
  ASSERT_TRUE(f.started.Stopped->WaitFor(60s));
  // Read as soon as the stop is signalled, with no further wait: the error has to be there by
  // then.
  const auto errors = f.heard.Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].Text(), "okta event admission failed: sensor quota exceeded");
  EXPECT_TRUE(f.started.Adapter->Close());
  // A second Close must succeed as well, since the fixture's destructor closes the adapter once
  // more.
  EXPECT_EQ(f.started.Adapter->Close().has_value(), true);
}

TEST(OktaAdapter, CloseEndsAHungRequest) {
  base::Signal release;
  std::atomic<int> asked{0};
  // The answer is held back until release is closed, so only cancellation from the client side can
  // end the request early.
  nettest::TestHTTPServer hung([&](const TestRequest&) {
    ++asked;
    release.Wait();
    return std::string();
  });
  auto sink = std::make_shared<FakeClient>();
  OktaConfig c;
  c.ApiKey = kKey;
  c.URL = "http://127.0.0.1:" + std::to_string(hung.Port());
  // This test runs on a default context without the fake clock, so the short interval brings the
  // first request almost at once.
  c.PollInterval = 1ms;
  auto made = OktaAdapter::New(base::Context(), c, std::make_unique<FakeView>(sink));
  ASSERT_TRUE(made.has_value());
  ASSERT_TRUE(ClockDriver::Until([&] { return asked.load() > 0; }, 10s));
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(made->Adapter->Close());
  // Well within the request's own 30-second limit: the cancellation ended it.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
  EXPECT_TRUE(made->Stopped->IsClosed());
  // Lets the handler return before the server, and the signal it waits on, are destroyed.
  release.Close();
}

TEST(OktaAdapter, LookbackDeliversThroughReceiptsAndRemembersWhatWasAcknowledged) {
  Fixture f([&](size_t n, const TestRequest&) -> std::string {
    if (n == 0) {
      return TR::Response(200, page({event("old-1"), event("old-2"), R"({"uuid":7})"}),
                          {{"Link", f.okta->NextHeader(1)}});
    }
    return TR::Response(200, "[]", {{"Link", f.okta->NextHeader(2)}});
  });
  auto dedupe = *utils::NewLocalDeduper(1h, 24h, f.clock);
  std::mutex mu;
  std::vector<utils::LookbackObservation> seen;
  auto lb = std::make_shared<utils::LookbackConfig>();
  lb->Window = 2h;
  lb->Deduper = dedupe;
  lb->Namespace = "okta-test";
  // Called while the test body polls the same list, hence the lock on both sides.
  lb->Observer = [&](const utils::LookbackObservation& o) {
    std::lock_guard lk(mu);
    seen.push_back(o);
  };
  OktaConfig c = f.Config();
  c.Lookback = lb;
  // The first query starts a whole window before now, here two hours, where the test without
  // look-back starts at now.
  const std::string since = base::FormatRFC3339(f.clock.Now() - 2h);
  // This view supplies admission receipts, which look-back needs; with the plain view the adapter
  // stops, as a later test shows.
  f.Start(c, std::make_unique<fakes::FakeReceiptView>(f.sink));
  f.driver->Run(250ms);
  ASSERT_TRUE(ClockDriver::Until([&] {
    std::lock_guard lk(mu);
    return std::any_of(seen.begin(), seen.end(), [](auto& o) { return o.Completed == 1; });
  }));
  f.driver->Stop();
  EXPECT_EQ(uuids(*f.sink), (std::vector<std::string>{"old-1", "old-2"}));
  EXPECT_EQ(f.okta->Targets()[0],
            "/api/v1/logs?since=" + net::QueryEscape(since) + "&sortOrder=ASCENDING");
  const std::string source = utils::LookbackSource(f.okta->Base());
  const auto published = *base::ParseRFC3339("2025-12-31T23:00:00Z");
  // The key is rebuilt from namespace, published time, vendor, source, stream and uuid. A change
  // to any of these on the adapter's side makes the lookup miss.
  EXPECT_TRUE(dedupe->Check(lb->Key(published, {"okta", source, "system-log", "old-1"}).Key));
  EXPECT_TRUE(dedupe->Check(lb->Key(published, {"okta", source, "system-log", "old-2"}).Key));
  std::lock_guard lk(mu);
  EXPECT_EQ(seen.front().Starts, 1u);
  // Each observation carries increments, so they are summed: three fetched events are two
  // confirmed ones and one with an invalid uuid.
  uint64_t fetched = 0, invalid = 0, confirmed = 0;
  for (const auto& o : seen) {
    fetched += o.Fetched;
    invalid += o.InvalidIDs;
    confirmed += o.Confirmed;
  }
  EXPECT_EQ(fetched, 3u);
  EXPECT_EQ(invalid, 1u);
  EXPECT_EQ(confirmed, 2u);
  // Look-back events are remembered in the deduper and take no room in the live history.
  EXPECT_EQ(f.Adapter().LiveEntries(), 0u);
}

// The look-back is complete after the first page that reaches the collection's start, also
// when the event that shows it has a year no time point holds, or has no uuid.
TEST(OktaAdapter, LookbackCompletesAtThePageThatReachesTheStart) {
  const std::string cases[] = {
      event("far", "9999-12-31T23:59:59Z"),
      R"({"published":"2026-01-01T00:00:00Z"})",  // no uuid, published at the start
  };
  for (const std::string& recent : cases) {
    SCOPED_TRACE(recent);
    Fixture f([&](size_t n, const TestRequest&) -> std::string {
      const std::string body = n == 0 ? page({event("old"), recent}) : "[]";
      return TR::Response(200, body, {{"Link", f.okta->NextHeader(static_cast<int>(n) + 1)}});
    });
    // Holds the number of requests seen at completion; -1 means not complete yet. The expected 1
    // shows that the first page was enough and the empty second page was not needed.
    std::atomic<int64_t> completedAfter{-1};
    auto lb = std::make_shared<utils::LookbackConfig>();
    lb->Window = 2h;
    lb->Deduper = *utils::NewLocalDeduper(1h, 24h, f.clock);
    lb->Namespace = "n";
    lb->Observer = [&](const utils::LookbackObservation& o) {
      if (o.Completed == 1) completedAfter = static_cast<int64_t>(f.okta->Count());
    };
    OktaConfig c = f.Config();
    c.Lookback = lb;
    f.Start(c, std::make_unique<fakes::FakeReceiptView>(f.sink));
    f.driver->Run(250ms);
    ASSERT_TRUE(ClockDriver::Until([&] { return completedAfter.load() >= 0; }));
    f.driver->Stop();
    EXPECT_EQ(completedAfter.load(), 1);
  }
}

TEST(OktaAdapter, LookbackWithoutReceiptsStops) {
  Fixture f([&](size_t, const TestRequest&) -> std::string {
    return TR::Response(200, page({event("a")}), {{"Link", f.okta->NextHeader(1)}});
  });
  auto lb = std::make_shared<utils::LookbackConfig>();
  lb->Window = 1h;
  lb->Deduper = *utils::NewLocalDeduper(1h, 24h, f.clock);
  lb->Namespace = "n";
  std::atomic<int> receiptFailures{0};
  lb->Observer = [&](const utils::LookbackObservation& o) {
    if (o.Failures == 1 && o.Failure == 4) ++receiptFailures;
  };
  OktaConfig c = f.Config();
  c.Lookback = lb;
  // No sink is passed, so the adapter gets the plain view without receipts.
  f.Start(c);
  f.driver->Run(1s);
  ASSERT_TRUE(f.started.Stopped->WaitFor(60s));
  EXPECT_EQ(receiptFailures.load(), 1);
  const auto errors = f.heard.Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].Text(), "admission receipt unavailable in test sink mode");
  // The adapter stops before shipping: an event whose admission could not be confirmed does not go
  // out.
  EXPECT_TRUE(uuids(*f.sink).empty());
}

TEST(OktaEventDigest, NamesTheUUIDUnderTheLogsOwnPrefix) {
  // sha256("okta/system-log\0abc"), computed independently, begins with these 16 bytes.
  const collector::EventDigest want = {0x2f, 0x77, 0x92, 0xcd, 0xd9, 0x50, 0xee, 0xca,
                                       0x6a, 0x99, 0x2b, 0xad, 0x2e, 0xc8, 0xad, 0x24};
  // The value is fixed because a different prefix, separator or cut would give every known event a
  // new identity. Only 16 of the 32 SHA-256 bytes are kept.
  EXPECT_EQ(EventDigest("abc"), want);
}

// Each step repairs one field and expects the next complaint, so the texts also pin down the order
// in which Validate checks.
TEST(OktaConfig, ValidateAndConstruct) {
  OktaConfig c;
  EXPECT_EQ(c.Validate().error().Text(), "client_options: missing oid");
  c.ClientOptions.Identity.Oid = "7e0b2e8c-3f1a-4c55-9a51-2d4f8b1e6a10";
  c.ClientOptions.Identity.InstallationKey = "k";
  c.ClientOptions.Platform = "json";
  c.URL = "https://acme.okta.com";
  EXPECT_EQ(c.Validate().error().Text(), "missing api key");
  // A URL that already carries the API path is refused; the host alone, as set above and below, is
  // the accepted form.
  c.URL = "https://acme.okta.com/api/v1/logs";
  c.ApiKey = kKey;
  EXPECT_EQ(c.Validate().error().Text(), "invalid okta endpoint");
  c.Lookback = std::make_shared<utils::LookbackConfig>();
  // The URL is still wrong here, so this shows that look-back is checked before the endpoint.
  EXPECT_EQ(c.Validate().error().Text(), "invalid lookback configuration");
  auto made = OktaAdapter::New(base::Context(), c,
                               std::make_unique<FakeView>(std::make_shared<FakeClient>()));
  // Construction reports the same errors in the same order as Validate, as a result and without
  // starting an adapter.
  EXPECT_EQ(made.error().Text(), "invalid lookback configuration");
  c.Lookback.reset();
  made = OktaAdapter::New(base::Context(), c,
                          std::make_unique<FakeView>(std::make_shared<FakeClient>()));
  EXPECT_EQ(made.error().Text(), "invalid okta endpoint");
  // The masked form never shows the key.
  c.URL = "https://acme.okta.com";
  EXPECT_EQ(base::WriteJSON(base::ToValue(c, base::WriteOptions{.Mask = true})).find(kKey),
            std::string::npos);
}

}  // namespace
}  // namespace vrx_okta
