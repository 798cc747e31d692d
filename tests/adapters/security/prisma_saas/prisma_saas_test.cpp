/*
 * Runs the Prisma SaaS adapter against a scripted HTTP server, a fake clock and a sink that
 * records what is shipped, and checks its config rules and answer parser by calling them directly.
 * An adapter test builds a Fixture, sets its reply functions, calls Start, and lets RunUntil work
 * the clock until a request count, a sink count or the Stopped signal is reached. It then compares
 * recorded requests, shipped records and log lines. Reply functions run while the adapter polls,
 * so they must be set before Start, and what they share with the test needs a lock or an atomic.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <map>

#include "adapters/security/prisma_saas/api_client.h"
#include "adapters/security/prisma_saas/prisma_saas.h"
#include "base/clock.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "harness.h"
#include "support/fake_client.h"
#include "test_trust.h"
#include "vendor_server.h"

using namespace std::chrono_literals;
using pollingtest::JSON;
using pollingtest::Reply;
using pollingtest::Seen;

namespace vrx_prisma_saas {
namespace {

constexpr char kSecret[] = "prisma-s3cret-0123456789";
constexpr char kToken[] = "/oauth/token";
constexpr char kBulk[] = "/api/v1/log_events_bulk";
constexpr char kSingle[] = "/api/v1/log_events";

// Holds one adapter and what it talks to. Members are built top down, so the clock, reply
// functions, mutex and counters exist before the server that uses them, and the server outlives
// started when they are destroyed.
struct Fixture {
  base::FakeClock clock{*base::ParseRFC3339("2026-03-10T15:20:00Z")};
  std::shared_ptr<fakes::FakeClient> sink = std::make_shared<fakes::FakeClient>();
  pollingtest::LogLines log;
  std::function<Reply(const Seen&, int n)> answer;
  std::function<Reply(int n)> token = [](int n) {
    return JSON(200, R"({"access_token":"tok-)" + std::to_string(n) + R"(","expires_in":3600})");
  };
  std::mutex mu;
  std::map<std::string, int> calls;
  pollingtest::VendorServer server{clock,
                                   [this](const Seen& s) -> Reply {
                                     int n;
                                     {
                                       // The count is taken under the lock, but the reply is made
                                       // after its release: a reply that blocks, as in the Close
                                       // test, would otherwise hold up Calls and the test waiting
                                       // on it.
                                       std::lock_guard<std::mutex> lock(mu);
                                       n = ++calls[s.Path];
                                     }
                                     if (s.Path == kToken) return token(n);
                                     return answer(s, n);
                                   },
                                   &vrxtest::SharedTrust().Cert};
  std::optional<utils::Started> started;

  // The client id has spaces round it and the base URL ends in a slash, yet the tests expect
  // client-1 and paths with one leading slash, so the adapter has to tidy both. One reader by
  // default keeps requests in sequence, which replies chosen by n depend on.
  PrismaSaaSConfig Config(int readers = 1) {
    PrismaSaaSConfig c;
    c.ClientOptions.Identity.Oid = "7e0b2e8c-3f1a-4c55-9a51-2d4f8b1e6a10";
    c.ClientOptions.Identity.InstallationKey = "key";
    log.Attach(c.ClientOptions);
    c.ClientID = " client-1 ";
    c.ClientSecret = kSecret;
    c.BaseURL = server.URL("/");
    c.MaxConcurrentPolls = readers;
    return c;
  }
  void Start(PrismaSaaSConfig c) {
    auto s = NewPrismaSaaSAdapterWithSink(base::Context(clock),
                                          std::make_unique<fakes::FakeView>(sink), std::move(c));
    ASSERT_TRUE(s) << s.error().Text();
    started = std::move(*s);
  }
  int Calls(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu);
    return calls[path];
  }
  // Closes while the server, sink and log still exist, since the adapter may be using them. Where
  // a test has closed already this is a second Close, and its result is ignored.
  ~Fixture() {
    if (started) {
      (void)started->Adapter->Close();
    }
  }
};

TEST(PrismaSaaSConfig, ValidatesAndAppliesDefaults) {
  struct Case {
    std::function<void(PrismaSaaSConfig&)> change;
    std::string want;
  };
  const std::vector<Case> cases = {
      {[](PrismaSaaSConfig& c) { c.ClientID = "  "; }, "missing client_id"},
      {[](PrismaSaaSConfig& c) { c.ClientSecret.clear(); }, "missing client_secret"},
      {[](PrismaSaaSConfig& c) { c.Region = "us-east"; },
       "unknown region \"us-east\" (valid: us, eu, apac, uk, uk2, in, au, jp)"},
      {[](PrismaSaaSConfig& c) {
         // The region is checked even when a base URL is given, so the override does not hide a
         // wrong name.
         c.Region = "mars";
         c.BaseURL = "https://api.example";
       },
       "unknown region \"mars\" (valid: us, eu, apac, uk, uk2, in, au, jp)"},
      {[](PrismaSaaSConfig& c) { c.BaseURL = "http://api.example"; }, "base_url must use https"},
      {[](PrismaSaaSConfig& c) { c.BaseURL = "https://u:p@api.example"; },
       "base_url must not contain credentials"},
      {[](PrismaSaaSConfig& c) { c.BaseURL = "not a url"; }, "base_url is not a valid URL"},
      {[](PrismaSaaSConfig& c) { c.MaxConcurrentPolls = 31; },
       "max_concurrent_polls must be between 1 and 30"},
      {[](PrismaSaaSConfig& c) { c.MaxConcurrentPolls = -1; },
       "max_concurrent_polls must be between 1 and 30"},
      {[](PrismaSaaSConfig& c) {
         c.MaxConcurrentPolls = 30;
         c.Region = " EU ";
       },
       ""},
  };
  for (const Case& tc : cases) {
    PrismaSaaSConfig c;
    c.ClientOptions.Identity.Oid = "7e0b2e8c-3f1a-4c55-9a51-2d4f8b1e6a10";
    c.ClientOptions.Identity.InstallationKey = "key";
    c.ClientID = "id";
    c.ClientSecret = kSecret;
    tc.change(c);
    base::Expected<void> r = c.Validate();
    EXPECT_EQ(r ? "" : r.error().Text(), tc.want);
  }
  // A successful Validate also writes into the config: it fills in the platform, trims the client
  // id, turns " EU " into eu and sets 4 polls when none were given, whereas the explicit -1 above
  // is refused.
  PrismaSaaSConfig c;
  c.ClientOptions.Identity.Oid = "7e0b2e8c-3f1a-4c55-9a51-2d4f8b1e6a10";
  c.ClientOptions.Identity.InstallationKey = "key";
  c.ClientID = " id ";
  c.ClientSecret = kSecret;
  c.Region = " EU ";
  ASSERT_TRUE(c.Validate());
  EXPECT_EQ(c.ClientOptions.Platform, "prisma_saas");
  EXPECT_EQ(c.ClientID, "id");
  EXPECT_EQ(c.Region, "eu");
  EXPECT_EQ(c.MaxConcurrentPolls, 4);
}

TEST(PrismaSaaSAnswer, EventsOfEveryShape) {
  struct Case {
    std::string body;
    bool bulk;
    std::string want;  // "events/skipped/note", or the error
  };
  // In the third case only {"a":1} counts, while 5, the string and the empty object are skipped,
  // giving 1/3. An object where an array belongs is still taken as one event, with a note saying
  // why; a lone {} gives neither event nor note. With bulk false a bare object is a normal answer
  // and gets no note.
  const std::vector<Case> cases = {
      {"  ", true, "0/0/"},
      {R"({"events":null})", true, "0/0/"},
      {R"({"events":[{"a":1},5,"x",{}]})", true, "1/3/"},
      {R"({"events":{"a":1}})", true, R"(1/0/an "events" field that is not an array)"},
      {R"({"log_type":"x"})", true, R"(1/0/an event object instead of an "events" envelope)"},
      {R"({"a":1})", true, R"(1/0/an object without an "events" array)"},
      {"{}", true, "0/0/"},
      {R"({"a":1})", false, "1/0/"},
      {R"([{"big":1e5},{"huge":123456789012345678901234}])", false, "2/0/"},
      {"[1,", true, "response body is not valid JSON (3 bytes)"},
      {"\"text\"", true, "response is neither a JSON object nor a JSON array (6 bytes)"},
  };
  for (const Case& tc : cases) {
    base::Expected<Events> got = ParseEvents(tc.body, tc.bulk);
    const std::string text =
        got ? fmt::format("{}/{}/{}", got->List.size(), got->Skipped, got->Note)
            : got.error().Text();
    EXPECT_EQ(text, tc.want) << tc.body;
  }
  // The present is 120 seconds before 08:49:37, so that date gives 120s, while 08:40:37 is past
  // and gives 0. Negative and unreadable values give 0 too; fractions of a second are kept.
  const base::SysTime now = *base::ParseRFC3339("1994-11-06T08:47:37Z");
  EXPECT_EQ(ParseRetryAfter("120", now), 120s);
  EXPECT_EQ(ParseRetryAfter(" 1.5 ", now), 1500ms);
  EXPECT_EQ(ParseRetryAfter("-3", now), 0s);
  EXPECT_EQ(ParseRetryAfter("soon", now), 0s);
  EXPECT_EQ(ParseRetryAfter("Sun, 06 Nov 1994 08:49:37 GMT", now), 120s);
  EXPECT_EQ(ParseRetryAfter("Sun, 06 Nov 1994 08:40:37 GMT", now), 0s);
}

// Four readers share one token; the bulk endpoint's 404 turns every reader to the single-event
// endpoint with one warning; each event the vendor hands out arrives once, typed and timed.
TEST(PrismaSaaS, ReadersShareOneTokenFallBackOnceAndShipEveryEventOnce) {
  Fixture f;
  std::mutex qmu;
  std::deque<std::string> queue;
  // Odd events have a log type and a time ending in Z, even ones an empty type and no zone. Both
  // times must come out as 1714557600000 ms, so a time without a zone is read as UTC.
  for (int i = 0; i < 40; ++i) {
    queue.push_back(
        fmt::format(R"({{"n":{},"log_type":"{}","timestamp":"2024-05-01T10:00:00{}","score":1e5}})",
                    i, i % 2 ? "activity" : "", i % 2 ? "Z" : ""));
  }
  f.answer = [&](const Seen& s, int) -> Reply {
    if (s.Path == kBulk) return JSON(404, "no bulk here");
    std::lock_guard<std::mutex> lock(qmu);
    if (queue.empty()) return {nettest::TestHTTPServer::Response(204, "", {})};
    std::string e = queue.front();
    queue.pop_front();
    return JSON(200, e);
  };
  f.Start(f.Config(4));
  ASSERT_TRUE(pollingtest::RunUntil(f.clock, [&] { return f.sink->Admitted().size() >= 40; }));
  // 40 requests empty the queue; waiting for 48 adds eight answered with 204, so the checks below
  // also cover readers that go on polling without getting events.
  ASSERT_TRUE(pollingtest::RunUntil(f.clock, [&] { return f.Calls(kSingle) >= 48; }));
  EXPECT_EQ(f.Calls(kToken), 1);
  const std::vector<Seen> token = f.server.To(kToken);
  EXPECT_EQ(token[0].Req.Body, "grant_type=client_credentials&scope=api_access");
  EXPECT_EQ(token[0].Req.Headers.Get("Authorization").value_or(""),
            "Basic " + base::Base64Encode(std::string("client-1:") + kSecret));
  for (const Seen& s : f.server.To(kSingle)) {
    EXPECT_EQ(s.Req.Headers.Get("Authorization").value_or(""), "Bearer tok-1");
  }
  EXPECT_EQ(f.server.To(kBulk)[0].Req.Target, std::string(kBulk) + "?size=100");
  // Up to four, not one: a reader may have sent its bulk request before another reader's 404 was
  // known.
  EXPECT_LE(f.Calls(kBulk), 4);
  std::set<uint64_t> seen;
  for (const fakes::Attempt& a : f.sink->ShippedRecords()) {
    const uint64_t n = a.Record.at("n").to_number<uint64_t>();
    EXPECT_TRUE(seen.insert(n).second) << n;
    EXPECT_EQ(a.Msg->EventType, n % 2 ? "activity" : "unknown");
    EXPECT_EQ(a.Msg->TimestampMs, 1714557600000u);
    EXPECT_EQ(a.Record.at("score").as_double(), 1e5);
  }
  EXPECT_EQ(seen.size(), 40u);
  std::vector<std::string> w = f.log.Warnings();
  EXPECT_EQ(std::count(w.begin(), w.end(),
                       "prisma_saas: log_events_bulk not available (404), falling back to the "
                       "single-event log_events endpoint"),
            1);
  EXPECT_TRUE(f.log.Errors().empty());
}

TEST(PrismaSaaS, BacksOffOnTransientFailuresAsTheVendorAsks) {
  Fixture f;
  f.answer = [](const Seen&, int n) -> Reply {
    if (n <= 3) return JSON(503, "busy");
    if (n == 4) return JSON(429, "slow down", {{"Retry-After", "120"}});
    if (n == 5) return JSON(429, "slow down", {{"Retry-After", "900"}});
    return JSON(200, R"({"events":[]})");
  };
  f.Start(f.Config());
  ASSERT_TRUE(pollingtest::RunUntil(
      f.clock, [&] { return f.Calls(kBulk) >= 7; }, 100ms, 60s));
  std::vector<Seen> seen = f.server.To(kBulk);
  // The six gaps between seven requests: 1, 2 and 4 seconds doubling per failure, the 120 asked
  // for, 900 cut to 300, then 3 seconds after an answer that succeeded without events.
  const std::vector<base::Duration> want = {1s, 2s, 4s, 120s, 300s, 3s};
  for (size_t i = 0; i < want.size(); ++i) {
    const base::Duration gap = seen[i + 1].At - seen[i].At;
    // A wait may run over by a tenth plus 200 ms but not fall short: the 4 second one must lie
    // between 4 and 4.6 seconds.
    EXPECT_GE(gap, want[i]) << i;
    EXPECT_LE(gap, want[i] + want[i] / 10 + 200ms) << i;
  }
  EXPECT_EQ(f.log.Warnings()[0].rfind("prisma_saas: transient error, retrying in 1", 0), 0u);
  EXPECT_TRUE(f.log.Errors().empty());
}

TEST(PrismaSaaS, A401RenewsTheTokenOnceThenStops) {
  Fixture f;
  // Request 1 fails and brings tok-2, with which request 2 succeeds. Request 3 fails on tok-2 and
  // brings tok-3, and request 4 fails on that fresh token and ends the run. Hence three token
  // requests: the success in between allows one more renewal.
  f.answer = [](const Seen& s, int n) -> Reply {
    const std::string auth(s.Req.Headers.Get("Authorization").value_or(""));
    if (n == 1) return JSON(401, "expired");
    if (auth == "Bearer tok-2" && n == 2) return JSON(200, R"({"events":[{"n":1}]})");
    return JSON(401, std::string("unknown client ") + kSecret);
  };
  f.Start(f.Config());
  ASSERT_TRUE(pollingtest::RunUntil(f.clock, [&] { return f.started->Stopped->IsClosed(); }));
  EXPECT_EQ(f.Calls(kToken), 3);
  EXPECT_EQ(f.sink->Admitted().size(), 1u);
  std::vector<std::string> errors = f.log.Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0],
            "prisma_saas: stopping: events request rejected (check the API client still exists "
            "and has the Log File Access scope): unexpected status code 401 for "
            "\"/api/v1/log_events_bulk\": unknown client [REDACTED]");
}

TEST(PrismaSaaS, ARejectedTokenRequestStopsAndABusyOneIsRetried) {
  Fixture f;
  f.token = [](int n) { return n == 1 ? JSON(503, "later") : JSON(400, "bad client"); };
  f.answer = [](const Seen&, int) { return JSON(200, "{}"); };
  f.Start(f.Config());
  ASSERT_TRUE(pollingtest::RunUntil(f.clock, [&] { return f.started->Stopped->IsClosed(); }));
  EXPECT_EQ(f.Calls(kToken), 2);
  std::vector<std::string> errors = f.log.Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0],
            "prisma_saas: stopping: token request rejected (check client_id, client_secret, "
            "region and base_url): unexpected status code 400 for \"/oauth/token\": bad client");
}

// A failed ship stops the adapter and says how many events of the answer went with it.
TEST(PrismaSaaS, AFailedShipReportsTheEventsLeftUnshipped) {
  Fixture f;
  f.answer = [](const Seen&, int) {
    return JSON(200, R"({"events":[{"n":1,"log_type":"a"},{"n":2},{"n":3}]})");
  };
  // Each ship fails, so the first of three events is refused and the other two make up the count
  // in the second error line.
  f.sink->Outcome = [](const fakes::Message&, base::Duration) {
    return std::optional<base::Error>(base::Error("refused"));
  };
  f.Start(f.Config());
  ASSERT_TRUE(pollingtest::RunUntil(f.clock, [&] { return f.started->Stopped->IsClosed(); }));
  EXPECT_EQ(f.log.Errors(), (std::vector<std::string>{
                                "prisma_saas: Ship(): refused",
                                "prisma_saas: 2 more event(s) of that answer left unshipped"}));
}

// Close lets a request in flight come back and ships what it took; one that hangs is cancelled
// when the shutdown's grace has passed.
TEST(PrismaSaaS, CloseWaitsForRequestsInFlightWithinTheGrace) {
  Fixture f;
  std::mutex hold;
  std::condition_variable released;
  bool go = false;
  std::atomic<int> inFlight{0};
  f.answer = [&](const Seen&, int) -> Reply {
    ++inFlight;
    std::unique_lock<std::mutex> lock(hold);
    released.wait(lock, [&] { return go; });
    return JSON(200, R"({"events":[{"n":7}]})");
  };
  f.Start(f.Config());
  ASSERT_TRUE(pollingtest::RunUntil(f.clock, [&] { return inFlight >= 1; }));
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    (void)f.started->Adapter->Close();
    closed = true;
  });
  // Real time, as the closer is a real thread. The fake clock is not advanced here, so the grace
  // cannot run out and the held request is what keeps Close from returning.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(closed);
  {
    // Set under the mutex; otherwise the reply could find go false, miss the notification and then
    // wait for good.
    std::lock_guard<std::mutex> lock(hold);
    go = true;
  }
  released.notify_all();
  closer.join();
  EXPECT_EQ(f.sink->Admitted().size(), 1u);
  EXPECT_EQ(f.Calls(kBulk), 1);

  Fixture g;
  std::atomic<int> hung{0};
  g.answer = [&](const Seen&, int) -> Reply {
    ++hung;
    // Longer in real time than the 2 second limit below, so Close meets that limit only by giving
    // up the request. Keep the two values in that order.
    std::this_thread::sleep_for(3s);
    return JSON(200, R"({"events":[]})");
  };
  g.Start(g.Config());
  ASSERT_TRUE(pollingtest::RunUntil(g.clock, [&] { return hung >= 1; }));
  std::thread closing([&] { (void)g.started->Adapter->Close(); });
  const auto began = std::chrono::steady_clock::now();
  while (g.clock.PendingTimers() == 0) std::this_thread::sleep_for(1ms);
  // The clock moves only once a timer is pending: a timer set after the move would count from the
  // new time and not expire.
  g.clock.Advance(25s);
  closing.join();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
}

}  // namespace
}  // namespace vrx_prisma_saas
