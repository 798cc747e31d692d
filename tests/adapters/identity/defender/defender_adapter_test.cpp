// The Defender collector in-process, on a fake clock, against a Graph tenant on loopback that
// evaluates the collector's filters: proofs and splits, the tail and replay lanes, pacing, the
// history at capacity, refusals and shutdown.
#include "adapters/identity/defender/defender_adapter.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <set>

#include "base/timefmt.h"
#include "fake_graph.h"
#include "harness.h"
#include "support/fake_client.h"

namespace vrx_defender {
namespace {

using namespace std::chrono_literals;
using defendertest::FakeGraph;
using defendertest::Seen;
using fakes::FakeClient;
using fakes::FakeView;
using nettest::TestHTTPServer;
using nettest::TestRequest;

constexpr char kSecret[] = "dfnd-s3cr3t-Cl13nt-v4lue";
constexpr int64_t kSecond = 1'000'000'000;

// How many times the line was logged, as a debug line or a warning.
size_t count(pollingtest::LogLines& log, const std::string& line) {
  const auto debug = log.Debug(), warnings = log.Warnings();
  return std::count(debug.begin(), debug.end(), line) +
         std::count(warnings.begin(), warnings.end(), line);
}

struct Fixture {
  base::FakeClock clock{base::SysTime(std::chrono::seconds(1767268800))};  // 2026-01-01 12:00
  base::Context ctx{clock};
  std::shared_ptr<FakeClient> sink = std::make_shared<FakeClient>();
  pollingtest::LogLines heard;
  FakeGraph graph{clock};
  utils::Started started;
  const int64_t start = msgraph::UnixNanos(clock.Now());

  DefenderConfig Config() {
    DefenderConfig c;
    heard.Attach(c.ClientOptions);
    c.TenantID = "tenant-1";
    c.ClientID = "client-1";
    c.ClientSecret = kSecret;
    c.AlertsURL = graph.AlertsURL();
    c.TokenURL = graph.TokenURL();
    return c;
  }
  void Start(Runtime rt = {}) { Start(Config(), std::move(rt)); }
  void Start(DefenderConfig c, Runtime rt) {
    auto made =
        DefenderAdapter::New(ctx, std::move(c), std::make_unique<FakeView>(sink), std::move(rt));
    ASSERT_TRUE(made.has_value()) << made.error().Text();
    started = std::move(*made);
  }
  DefenderAdapter& Adapter() { return static_cast<DefenderAdapter&>(*started.Adapter); }
  // Runs the clock until `fake` has passed since the start.
  bool RunFor(base::Duration fake, base::Duration step = 500ms) {
    return RunUntil([&] { return msgraph::UnixNanos(clock.Now()) - start >= fake.count(); }, step);
  }
  template <class Pred>
  bool RunUntil(Pred pred, base::Duration step = 500ms) {
    return pollingtest::RunUntil(clock, pred, step, 120s);
  }
  std::multiset<std::string> Shipped() {
    std::multiset<std::string> out;
    for (const auto& m : sink->Shipped()) {
      const auto* id = m->JsonPayload.if_contains("id");
      out.insert(id && id->is_string() ? std::string(id->as_string()) : "?");
    }
    return out;
  }
  ~Fixture() {
    if (started.Adapter) (void)started.Adapter->Close();
  }
};

// Each GET comes right after its own token POST, and carries that token.
void expectTokenBeforeEveryGet(const std::vector<Seen>& log) {
  for (size_t i = 0; i < log.size(); ++i) {
    if (log[i].Method != "GET") continue;
    ASSERT_GT(i, 0u);
    EXPECT_EQ(log[i - 1].Method, "POST") << "request " << i;
    EXPECT_EQ(log[i].Authorization, "Bearer acc-tok-" + std::to_string(i - 1));
  }
}

TEST(DefenderAdapter, SplitsAnOverfullIntervalAndShipsEveryAlertOnce) {
  Fixture f;
  for (int i = 0; i < 1500; ++i) {
    f.graph.Add("a" + std::to_string(i), f.start + kSecond + i * 10'000'000LL);
  }
  f.Start();
  ASSERT_TRUE(f.RunFor(20min));
  const std::multiset<std::string> shipped = f.Shipped();
  EXPECT_EQ(shipped.size(), 1500u);
  EXPECT_EQ(std::set<std::string>(shipped.begin(), shipped.end()).size(), 1500u);
  EXPECT_GE(count(f.heard, "defender collection: interval_split"), 1u);
  EXPECT_TRUE(f.heard.Errors().empty()) << f.heard.All();

  const std::vector<Seen> log = f.graph.Log();
  expectTokenBeforeEveryGet(log);
  const std::vector<Seen> gets = f.graph.Gets();
  ASSERT_GE(gets.size(), 5u);
  // The first request waits one poll interval; the first live window, [12:00, 12:05), is
  // proven no earlier than 12:10.
  const auto firstLive = std::find_if(gets.begin(), gets.end(), [&](const Seen& s) {
    return s.From == f.start && s.To == f.start + 300 * kSecond;
  });
  ASSERT_NE(firstLive, gets.end());
  EXPECT_GE(firstLive->At - gets.front().At, 9min);
  // Before the first replay pass (15 minutes in) every request is the live or tail lane's:
  // 2.5 s apart at least. Over the whole run, no 10 s holds more than four of theirs and one
  // replay request.
  for (size_t i = 1; i < gets.size() && gets[i].At - gets.front().At < 14min; ++i) {
    EXPECT_GE(gets[i].At - gets[i - 1].At, 2500ms) << "request " << i;
  }
  for (size_t i = 0; i < gets.size(); ++i) {
    size_t within = 0;
    for (size_t j = i; j < gets.size() && gets[j].At - gets[i].At < 10s; ++j) ++within;
    EXPECT_LE(within, 5u) << "from request " << i;
  }
  // Tail scans after the first complete one find nothing new; the replay pass has run.
  EXPECT_TRUE(std::any_of(gets.begin(), gets.end(), [&](const Seen& s) {
    return s.At - gets.front().At > 15min && s.From == f.start;
  }));
}

TEST(DefenderAdapter, AnAlertRevealedAfterItsWindowWasProvenArrivesThroughReplay) {
  Fixture f;
  f.graph.Add("early", f.start + 10 * kSecond);
  f.graph.Add("late", f.start + 60 * kSecond, false);
  f.Start();
  ASSERT_TRUE(
      f.RunUntil([&] { return f.Adapter().Positions().Boundary >= f.start + 300 * kSecond; }));
  const int64_t provenAt = msgraph::UnixNanos(f.clock.Now()) - f.start;
  EXPECT_GE(provenAt, 600 * kSecond);
  EXPECT_LT(provenAt, 15 * 60 * kSecond);
  EXPECT_EQ(f.Shipped(), (std::multiset<std::string>{"early"}));
  f.graph.Reveal("late");
  ASSERT_TRUE(f.RunFor(14min));
  EXPECT_EQ(f.Shipped(), (std::multiset<std::string>{"early"}));  // no replay yet
  ASSERT_TRUE(f.RunFor(20min));
  EXPECT_EQ(f.Shipped(), (std::multiset<std::string>{"early", "late"}));
  // Later passes, 15 minutes apart, meet it in the live history.
  ASSERT_TRUE(f.RunFor(50min, 1s));
  EXPECT_EQ(f.Shipped(), (std::multiset<std::string>{"early", "late"}));
  const Position p = f.Adapter().Positions();
  EXPECT_GE(p.Boundary, f.start + 40 * 60 * kSecond);
  EXPECT_EQ(p.Coverage, f.start);
  EXPECT_FALSE(p.Unverified);
}

TEST(DefenderAdapter, PastADayCoverageFollowsTheLastDayOnTheHundredNanosecondGrid) {
  Fixture f;
  Runtime rt;
  // A source clock off Graph's 100 ns grid, and no replay pass to hold the floor back.
  rt.Now = [&] { return f.clock.Now() + std::chrono::nanoseconds(50); };
  rt.ReconcileInterval = 100h;
  f.Start(std::move(rt));
  ASSERT_TRUE(f.RunFor(25h, 60s));
  const Position p = f.Adapter().Positions();
  EXPECT_GE(p.Coverage, f.start + 59 * 60 * kSecond);
  EXPECT_LT(p.Coverage, p.Boundary);
  EXPECT_EQ(p.Coverage % msgraph::kTick, 0) << p.Coverage;
  EXPECT_FALSE(p.Unverified);
}

TEST(DefenderAdapter, FullHistoryWaitsThenRetainsSettledAlertsWithoutShippingTwice) {
  Fixture f;
  for (int i = 0; i < 5; ++i) {
    f.graph.Add("h" + std::to_string(i), f.start + (i + 1) * kSecond);
  }
  Runtime rt;
  rt.Caps.History = 3;
  f.Start(std::move(rt));
  ASSERT_TRUE(f.RunFor(5min));
  // Three fit; the fourth waits, since none of them is settled or expired.
  EXPECT_EQ(f.Shipped().size(), 3u);
  EXPECT_GE(count(f.heard, "defender collection: live_history_pressure"), 1u);
  ASSERT_TRUE(f.RunFor(40min, 1s));
  const std::multiset<std::string> shipped = f.Shipped();
  EXPECT_EQ(shipped, (std::multiset<std::string>{"h0", "h1", "h2", "h3", "h4"}));
  EXPECT_GE(count(f.heard, "defender collection: coverage_limited"), 1u);
  const Position p = f.Adapter().Positions();
  // The retained alerts left for good once the live window was proven: the replay lane no
  // longer re-checks what it could not tell apart from new alerts.
  EXPECT_GE(p.Boundary, f.start + 30 * 60 * kSecond);
  EXPECT_GT(p.Coverage, f.start);
  ASSERT_TRUE(p.Unverified);
  EXPECT_EQ(*p.Unverified, f.start);
  EXPECT_TRUE(f.heard.Errors().empty()) << f.heard.All();
}

TEST(DefenderAdapter, RefusedCredentialsAreNotifiedAtOnceAndRetriedAfterAPollInterval) {
  struct Case {
    std::string name;
    int status;
    std::string body;
  } cases[] = {
      {"401", 401, R"({"error":"invalid_client","secret":")" + std::string(kSecret) + "\"}"},
      {"token 400", 400, R"({"error":"invalid_request"})"},
      {"empty token", 200, R"({"access_token":""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.graph.Script([&](size_t, const TestRequest& r) -> std::optional<std::string> {
      if (r.Method != "POST") return std::nullopt;
      return TestHTTPServer::Response(c.status, c.body);
    });
    f.Start();
    ASSERT_TRUE(f.RunFor(3min));
    const std::vector<Seen> log = f.graph.Log();
    ASSERT_GE(log.size(), 3u);
    for (size_t i = 1; i < log.size(); ++i) {
      EXPECT_EQ(log[i].Method, "POST");
      EXPECT_GE(log[i].At - log[i - 1].At, 30s);
      EXPECT_LT(log[i].At - log[i - 1].At, 34s);  // the poll interval and under 10% jitter
    }
    const auto errors = f.heard.Errors();
    ASSERT_EQ(errors.size(), log.size());
    for (const std::string& e : errors) {
      EXPECT_EQ(e.rfind(ErrCredentialsRejected.text, 0), 0u) << e;
      EXPECT_EQ(e.find(kSecret), std::string::npos);
    }
  }
}

TEST(DefenderAdapter, RetryAfterHoldsEveryLaneAndATransientFailureBacksOff) {
  Fixture f;
  f.graph.Add("x", f.start + kSecond);
  std::atomic<int> gets{0};
  f.graph.Script([&](size_t n, const TestRequest& r) -> std::optional<std::string> {
    if (n == 0) {
      // A token with a pause asked for: the page waits, and that is no failure.
      return TestHTTPServer::Response(200, R"({"access_token":"acc-tok-0"})",
                                      {{"Retry-After", "5"}});
    }
    if (r.Method == "GET" && gets++ == 0) {
      return TestHTTPServer::Response(429, "slow down", {{"Retry-After", "40"}});
    }
    return std::nullopt;
  });
  f.Start();
  ASSERT_TRUE(f.RunFor(3min));
  const std::vector<Seen> log = f.graph.Log();
  ASSERT_GE(log.size(), 5u);
  EXPECT_EQ(log[1].Method, "POST");
  EXPECT_GE(log[1].At - log[0].At, 5s);
  EXPECT_EQ(log[2].Method, "GET");  // the 429
  EXPECT_GE(log[3].At - log[2].At, 40s);
  EXPECT_LT(log[3].At - log[2].At, 45s);
  EXPECT_EQ(f.Shipped(), (std::multiset<std::string>{"x"}));
  EXPECT_GE(count(f.heard, "defender collection: vendor_retry"), 1u);
  EXPECT_TRUE(f.heard.Errors().empty()) << f.heard.All();
}

TEST(DefenderAdapter, AThrottledReplayRequestHoldsTheOtherLanesForItsBackOff) {
  Fixture f;
  f.graph.Add("x", f.start + kSecond);
  std::mutex mu;
  std::vector<size_t> throttled;  // the log's indexes of the refused replay requests
  f.graph.Script([&](size_t n, const TestRequest& r) -> std::optional<std::string> {
    // Past the first window only the replay lane asks from the start. The 429 names no
    // Retry-After, so only the lane's back-off can hold the others.
    if (r.Method != "GET" || f.graph.Log()[n].From != f.start) return std::nullopt;
    std::lock_guard lk(mu);
    if (f.graph.Log()[n].At - f.graph.Log().front().At < 12min) return std::nullopt;
    throttled.push_back(n);
    return TestHTTPServer::Response(429, "slow down");
  });
  f.Start();
  ASSERT_TRUE(f.RunFor(20min));
  const std::vector<Seen> log = f.graph.Log();
  std::lock_guard lk(mu);
  ASSERT_GE(throttled.size(), 6u) << "the replay lane goes on after each refusal";
  for (size_t k = 0; k < throttled.size() && throttled[k] + 1 < log.size(); ++k) {
    const base::Duration backOff = std::min<base::Duration>(std::chrono::seconds(1LL << k), 30s);
    EXPECT_GE(log[throttled[k] + 1].At - log[throttled[k]].At, backOff) << "after refusal " << k;
  }
  EXPECT_EQ(f.Shipped(), (std::multiset<std::string>{"x"}));
}

TEST(DefenderAdapter, InvalidPagesAndExtremeTimesShipNothingAndCrashNothing) {
  Fixture f;
  f.graph.Add("ok", f.start + kSecond);
  std::atomic<int> gets{0};
  f.graph.Script([&](size_t, const TestRequest& r) -> std::optional<std::string> {
    if (r.Method != "GET") return std::nullopt;
    switch (gets++) {
      case 0:  // a next link that would carry the secret's name
        return TestHTTPServer::Response(
            200, R"({"value":[{"id":"bad1","createdDateTime":"2026-01-01T12:00:01Z"}],)"
                 R"("@odata.nextLink":")" +
                     f.graph.AlertsURL() + R"(?client_secret=x"})");
      case 1:  // one item without a time makes the whole page invalid
        return TestHTTPServer::Response(
            200,
            R"({"value":[{"id":"bad2","createdDateTime":"2026-01-01T12:00:01Z"},{"id":"y"}]})");
      case 2:  // times no nanosecond count holds are valid, and outside every interval
        return TestHTTPServer::Response(
            200,
            R"({"value":[{"id":"old","createdDateTime":"0001-01-01T00:00:00Z"},)"
            R"({"id":"new","createdDateTime":"9999-12-31T23:59:59.9999999Z"}]})",
            {{"Retry-After", "Fri, 31 Dec 9999 23:59:59 GMT"}});
      default:
        return std::nullopt;
    }
  });
  f.Start();
  ASSERT_TRUE(f.RunFor(2min));
  EXPECT_EQ(count(f.heard, "defender collection: invalid_page"), 2u);
  EXPECT_TRUE(f.Shipped().empty());  // the far Retry-After holds every lane
  const size_t requests = f.graph.Log().size();
  ASSERT_TRUE(f.RunFor(10min));
  EXPECT_EQ(f.graph.Log().size(), requests);
  const auto t = std::chrono::steady_clock::now();
  EXPECT_TRUE(f.started.Adapter->Close());
  EXPECT_LT(std::chrono::steady_clock::now() - t, 2s);
}

TEST(DefenderAdapter, UnprovableIntervalsStallInsteadOfLosingAlerts) {
  {
    SCOPED_TRACE("1,001 alerts on the start's instant");
    Fixture f;
    for (int i = 0; i < 1001; ++i) f.graph.Add("t" + std::to_string(1000 + i), f.start);
    f.Start();
    ASSERT_TRUE(f.RunFor(16min));
    const std::multiset<std::string> shipped = f.Shipped();
    EXPECT_EQ(shipped.size(), 1000u);  // the most Graph ever answers for that instant
    EXPECT_EQ(std::set<std::string>(shipped.begin(), shipped.end()).size(), 1000u);
    EXPECT_GE(count(f.heard, "defender collection: interval_split"), 20u);
    EXPECT_GE(count(f.heard, "defender collection: interval_stalled"), 2u);
    // The live lane cannot prove the window that starts at the instant, so it stays.
    EXPECT_EQ(f.Adapter().Positions().Boundary, f.start);
    // A 100 ns interval is read again from its first page, each time on its own spacing.
    const std::vector<Seen> gets = f.graph.Gets();
    const auto narrow =
        std::count_if(gets.begin(), gets.end(), [](const Seen& s) { return s.To - s.From == 100; });
    EXPECT_GE(narrow, 2);
  }
  {
    SCOPED_TRACE("a count beyond what can be proven");
    Fixture f;
    f.graph.Script([&](size_t, const TestRequest& r) -> std::optional<std::string> {
      if (r.Method != "GET") return std::nullopt;
      return TestHTTPServer::Response(
          200, R"({"@odata.count":65537,"value":[{"id":"c","createdDateTime":")" +
                   msgraph::FilterTime(f.start + kSecond) + R"("}]})");
    });
    f.Start();
    ASSERT_TRUE(f.RunFor(2min));
    EXPECT_EQ(f.Shipped(), (std::multiset<std::string>{"c"}));
    EXPECT_EQ(count(f.heard, "defender collection: interval_split"), 0u);
    EXPECT_GE(count(f.heard, "defender collection: interval_stalled"), 1u);
  }
}

TEST(DefenderAdapter, AnHourOfFailuresIsReportedOncePerEpisode) {
  Fixture f;
  f.graph.Script([&](size_t, const TestRequest& r) -> std::optional<std::string> {
    if (r.Method == "GET") {
      return TestHTTPServer::Response(503, "down, secret " + std::string(kSecret));
    }
    return std::nullopt;
  });
  f.Start();
  ASSERT_TRUE(f.RunFor(14min));
  ASSERT_TRUE(f.RunFor(59min, 5s));
  EXPECT_TRUE(f.heard.Errors().empty());
  ASSERT_TRUE(f.RunFor(125min, 5s));
  auto errors = f.heard.Errors();
  ASSERT_EQ(errors.size(), 1u) << f.heard.All();
  EXPECT_EQ(errors[0].rfind(
                "Defender API unavailable or invalid for a continuous retry interval: Defender "
                "request temporarily unavailable: HTTP 503",
                0),
            0u)
      << errors[0];
  EXPECT_EQ(f.heard.All().find(kSecret), std::string::npos);
  // Before the replay lane starts, all requests are the live half's, whose back-off doubles
  // from 1 s to 30 s.
  const std::vector<Seen> gets = f.graph.Gets();
  for (size_t k = 0; k + 1 < gets.size() && gets[k + 1].At - gets.front().At < 13min; ++k) {
    const base::Duration least = std::min<base::Duration>(std::chrono::seconds(1LL << k), 30s);
    EXPECT_GE(gets[k + 1].At - gets[k].At, least) << "after failure " << k + 1;
    EXPECT_LT(gets[k + 1].At - gets[k].At, least + least / 10 + 3s) << "after failure " << k + 1;
  }
}

TEST(DefenderAdapter, CloseInterruptsAHungRequest) {
  Fixture f;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  f.graph.Script([&](size_t, const TestRequest&) -> std::optional<std::string> {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return release; });
    return std::nullopt;
  });
  f.Start();
  ASSERT_TRUE(f.RunUntil([&] { return !f.graph.Log().empty(); }));
  const auto t = std::chrono::steady_clock::now();
  EXPECT_TRUE(f.started.Adapter->Close());
  EXPECT_LT(std::chrono::steady_clock::now() - t, 2s);
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(f.sink->Calls(), (std::vector<std::string>{"begin drain", "drain 60", "close"}));
}

TEST(DefenderConfigTest, ValidateAndEndpoints) {
  DefenderConfig c;
  c.ClientOptions.Identity.Oid = "7e0b2e8c-3f1a-4c55-9a51-2d4f8b1e6a10";
  c.ClientOptions.Identity.InstallationKey = "k";
  c.ClientOptions.Platform = "json";
  EXPECT_EQ(c.Validate().error().Text(), "missing tenant_id");
  c.TenantID = "t";
  EXPECT_EQ(c.Validate().error().Text(), "missing client_id");
  c.ClientID = "i";
  EXPECT_EQ(c.Validate().error().Text(), "missing client_secret");
  c.ClientSecret = "s";
  EXPECT_TRUE(c.Validate()) << c.Validate().error().Text();
  c.Endpoint = "Enterprise";
  EXPECT_EQ(c.Validate().error().Text(),
            "invalid endpoint \"Enterprise\", must be one of: enterprise, gcc-gov, gcc-high-gov, "
            "dod-gov");
  EXPECT_EQ(ResolveEndpoints(c).error().Text(), "invalid Defender environment");

  struct Row {
    std::string cloud, alerts, token, scope;
  } rows[] = {
      {"", "https://graph.microsoft.com/v1.0/security/alerts_v2",
       "https://login.microsoftonline.com/t/oauth2/v2.0/token",
       "https://graph.microsoft.com/.default"},
      {"gcc-gov", "https://graph.microsoft.com/v1.0/security/alerts_v2",
       "https://login.microsoftonline.com/t/oauth2/v2.0/token",
       "https://graph.microsoft.com/.default"},
      {"gcc-high-gov", "https://graph.microsoft.us/v1.0/security/alerts_v2",
       "https://login.microsoftonline.us/t/oauth2/v2.0/token",
       "https://graph.microsoft.us/.default"},
      {"dod-gov", "https://dod-graph.microsoft.us/v1.0/security/alerts_v2",
       "https://login.microsoftonline.us/t/oauth2/v2.0/token",
       "https://dod-graph.microsoft.us/.default"},
  };
  for (const Row& r : rows) {
    c.Endpoint = r.cloud;
    auto e = ResolveEndpoints(c);
    ASSERT_TRUE(e) << r.cloud;
    EXPECT_EQ(e->Collection.String(), r.alerts);
    EXPECT_EQ(e->TokenURL, r.token);
    EXPECT_EQ(e->Scope, r.scope);
  }
  c.Endpoint = "";
  c.TenantID = "../x";  // one segment, escaped: it cannot climb the path
  EXPECT_EQ(ResolveEndpoints(c)->TokenURL,
            "https://login.microsoftonline.com/..%2Fx/oauth2/v2.0/token");
  c.TenantID = "..";
  EXPECT_EQ(ResolveEndpoints(c).error().Text(), "invalid Defender token endpoint");
  c.TenantID = "t";
  for (std::string bad : {"ftp://h/x", "https://u:p@h/x", "https://h/x#f", "/relative"}) {
    c.AlertsURL = bad;
    EXPECT_EQ(ResolveEndpoints(c).error().Text(), "invalid Defender endpoint") << bad;
  }
  c.AlertsURL = "http://127.0.0.1:1/v1.0/security/alerts_v2";
  c.TokenURL = "mailto:x";
  EXPECT_EQ(ResolveEndpoints(c).error().Text(), "invalid Defender token endpoint");
}

}  // namespace
}  // namespace vrx_defender
