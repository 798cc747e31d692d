// The collector against a Graph stand-in on loopback, on a fake clock: items of three streams
// each shipped once per stream, the settle lane picking up a late item, the request pacing, a
// refused stream held alone and a throttled tenant holding all, the settle scan past the
// 72-hour floor, the live history under pressure, splits, repeated links, the secret and Close.
#include <gtest/gtest.h>

#include <map>

#include "adapters/identity/entraid/entraid_adapter.h"
#include "graph_standin.h"
#include "harness.h"
#include "lib/vrxclient/errors.h"
#include "support/fake_client.h"
#include "support/utils/dedupe.h"

namespace vrx_entraid {
namespace {

using namespace std::chrono_literals;
using entratest::ClockDriver;
using entratest::GraphStandIn;
using entratest::Item;
using entratest::Seen;
using fakes::FakeClient;
using fakes::FakeView;
using nettest::TestHTTPServer;

// One second in nanoseconds, the unit of S, of the items' times and of the filter bounds in these
// tests.
constexpr int64_t kSec = 1'000'000'000;
const std::string kRisk = "/v1.0/identityProtection/riskDetections";
const std::string kSignIns = "/v1.0/auditLogs/signIns";
const std::string kAudits = "/v1.0/auditLogs/directoryAudits";
const std::string kSecret = "entra-Cl1ent~s3cret.value";

// How often the debug log holds the line.
size_t Count(pollingtest::LogLines& log, const std::string& line) {
  // Kept in a local so that begin and end refer to the same sequence.
  const auto debug = log.Debug();
  return static_cast<size_t>(std::count(debug.begin(), debug.end(), line));
}

// Relies on SysTime counting nanoseconds, as kSec does.
int64_t nanos(base::SysTime t) { return t.time_since_epoch().count(); }

struct Fixture {
  base::FakeClock clock;
  base::Context ctx{clock};
  std::shared_ptr<FakeClient> sink = std::make_shared<FakeClient>();
  pollingtest::LogLines heard;
  GraphStandIn graph{clock};
  ClockDriver driver{clock, graph};
  utils::Started started;
  const int64_t S = nanos(clock.Now());  // the collector's start instant

  EntraIDConfig Config(const std::string& streams) {
    EntraIDConfig c;
    // Attached before the adapter is built, so the lines of its construction are heard as well.
    heard.Attach(c.ClientOptions);
    c.TenantID = "contoso";
    c.ClientID = "app-id";
    c.ClientSecret = kSecret;
    c.Streams = streams;
    c.LoginEndpoint = graph.Base();
    c.GraphEndpoint = graph.Base();
    return c;
  }
  // Without a sink of its own a test gets a plain view of the shared FakeClient. A failed ASSERT
  // here returns from Start only, not from the test, and leaves started empty, which is why the
  // destructor looks for an adapter before closing it.
  void Start(EntraIDConfig c, Runtime rt = {}, std::unique_ptr<utils::TrackedSink> s = nullptr) {
    if (!s) s = std::make_unique<FakeView>(sink);
    auto made = EntraIDAdapter::New(ctx, std::move(c), std::move(s), std::move(rt));
    ASSERT_TRUE(made.has_value()) << made.error().Text();
    started = std::move(*made);
  }
  // Valid only after a successful Start, since it dereferences the adapter. The cast is unchecked
  // and relies on New having built an EntraIDAdapter.
  EntraIDAdapter& Adapter() { return static_cast<EntraIDAdapter&>(*started.Adapter); }
  // (collection, id) of every record shipped, with how often.
  std::map<std::pair<std::string, std::string>, int> Shipped() {
    std::map<std::pair<std::string, std::string>, int> out;
    for (const base::Value& v : sink->Admitted()) {
      const base::Object& o = v.get_object();
      // The collection is part of the key because two streams may hold the same id. A record
      // shipped twice shows as a count of 2 instead of vanishing in a set.
      ++out[{std::string(o.at("collection").get_string()), std::string(o.at("id").get_string())}];
    }
    return out;
  }
  // Waits for at least n, so it does not notice extras; the tests compare Shipped or the admitted
  // count afterwards to catch duplicates.
  bool WaitShipped(size_t n) {
    return ClockDriver::Until([&] { return sink->Admitted().size() >= n; });
  }
  // Runs the clock until the fake time has moved d further.
  bool RunFor(base::Duration d) {
    // This only waits for the clock and does not move it, so the driver must be running.
    const base::SysTime until = clock.Now() + d;
    return ClockDriver::Until([&] { return clock.Now() >= until; });
  }
  ~Fixture() {
    // The clock is stopped before the adapter is closed. Some tests have already closed it
    // themselves, so Close is called a second time here and its result is dropped.
    driver.Stop();
    if (started.Adapter) (void)started.Adapter->Close();
  }
};

TEST(EntraID, ThreeStreamsShipEachItemOncePerStreamAndSettleFindsALateOne) {
  Fixture f;
  // Two items a page, so the four risk items need a continuation and paging is exercised along
  // with everything else.
  f.graph.SetPageSize(2);
  const int64_t S = f.S;
  for (auto [path, id, at] :
       std::vector<std::tuple<std::string, std::string, int>>{{kRisk, "r1", 5},
                                                              {kRisk, "r2", 6},
                                                              {kRisk, "r3", 7},
                                                              {kRisk, "shared", 8},
                                                              {kSignIns, "s1", 10},
                                                              {kSignIns, "shared", 11},
                                                              {kAudits, "a1", 12},
                                                              {kAudits, "a2", 13},
                                                              {kAudits, "a3", 14}}) {
    // All nine items fall between 5 and 14 seconds after the start, inside the first 30-second
    // live window. "shared" is in two collections and must ship once for each.
    f.graph.Add({path, id, S + at * kSec});
  }
  f.Start(f.Config("risk_detections,sign_ins,audit_logs"));
  f.driver.Run(250ms);
  ASSERT_TRUE(f.WaitShipped(9));
  // Once the first risk window is proven, an item turns up inside it.
  ASSERT_TRUE(ClockDriver::Until([&] {
    for (const Seen& s : f.graph.Gets()) {
      // A risk read that begins at S+30s or later shows that the live lane has left the first
      // window behind. Only then does an item at S+20s count as late: added earlier, the live lane
      // might have found it itself.
      if (s.Path == kRisk && s.From >= S + 30 * kSec) return true;
    }
    return false;
  }));
  f.graph.Add({kRisk, "late", S + 20 * kSec});
  ASSERT_TRUE(f.WaitShipped(10));
  ASSERT_TRUE(f.RunFor(2min));  // more settle and live reads: nothing twice
  f.driver.Stop();

  std::map<std::pair<std::string, std::string>, int> want;
  for (auto [path, id] : std::vector<std::pair<std::string, std::string>>{{kRisk, "r1"},
                                                                          {kRisk, "r2"},
                                                                          {kRisk, "r3"},
                                                                          {kRisk, "shared"},
                                                                          {kRisk, "late"},
                                                                          {kSignIns, "s1"},
                                                                          {kSignIns, "shared"},
                                                                          {kAudits, "a1"},
                                                                          {kAudits, "a2"},
                                                                          {kAudits, "a3"}}) {
    want[{path, id}] = 1;
  }
  // Comparing the whole map catches missing, extra and doubled records at once.
  EXPECT_EQ(f.Shipped(), want);

  // The late item came through the settle lane: a read from the start to the live position,
  // longer than a live window.
  const auto reqs = f.graph.Requests();
  bool lateBySettle = false;
  for (const Seen& s : reqs) {
    if (std::find(s.IDs.begin(), s.IDs.end(), "late") == s.IDs.end()) continue;
    // Each read that returned the item overwrites the flag, so the last such read decides.
    lateBySettle = s.From == S && s.To - s.From > 30 * kSec;
  }
  EXPECT_TRUE(lateBySettle);

  // A token before every page, paced: 2.5 s between live-budget requests, 24 in any minute.
  std::vector<base::SysTime> gets;
  for (size_t i = 0; i < reqs.size(); ++i) {
    if (reqs[i].Method != "GET") continue;
    // Guards reqs[i - 1] below, and states that the very first request must be for a token.
    ASSERT_GT(i, 0u);
    EXPECT_EQ(reqs[i - 1].Method, "POST");
    EXPECT_EQ(reqs[i].Authorization.rfind("Bearer tok-", 0), 0u);
    gets.push_back(reqs[i].At);
  }
  // Makes sure there are enough requests for the pacing checks below to mean something.
  ASSERT_GT(gets.size(), 20u);
  // Each stream's own time field in the filter; sign-ins and audits asked in time order.
  const std::map<std::string, std::pair<std::string, std::string>> wire{
      {kRisk, {"activityDateTime", ""}},
      {kSignIns, {"createdDateTime", "createdDateTime asc"}},
      {kAudits, {"activityDateTime", "activityDateTime asc"}}};
  for (const Seen& s : f.graph.Gets()) {
    // at throws for a path that is not in the table, so a request to any other collection fails
    // the test.
    const auto& [field, order] = wire.at(s.Path);
    EXPECT_EQ(s.Query.at("$filter"),
              (std::vector<std::string>{field + " ge " + msgraph::FilterTime(s.From) + " and " +
                                        field + " lt " + msgraph::FilterTime(s.To)}));
    // Risk detections must be asked without $orderby; the empty order in the table stands for
    // that.
    EXPECT_EQ(s.Query.contains("$orderby"), !order.empty()) << s.Path;
    if (!order.empty()) {
      EXPECT_EQ(s.Query.at("$orderby"), std::vector<std::string>{order});
    }
    EXPECT_FALSE(s.Query.contains("$top")) << s.Path;
  }
  for (size_t i = 1; i < gets.size(); ++i) EXPECT_GE(gets[i] - gets[i - 1], 2500ms);
  // Requests i-24 and i are the first and last of 25, so 60 s between them means at most 24 in any
  // minute. It agrees with the spacing above: 24 gaps of 2.5 s are exactly 60 s.
  for (size_t i = 24; i < gets.size(); ++i) EXPECT_GE(gets[i] - gets[i - 24], 60s);
  EXPECT_TRUE(f.heard.Errors().empty());
  EXPECT_TRUE(f.started.Adapter->Close());
  // Checked before the fixture's destructor closes the adapter again, so these are the calls of a
  // single Close, in order.
  EXPECT_EQ(f.sink->Calls(), (std::vector<std::string>{"begin drain", "drain 5", "close"}));
}

// Keeps the order in which Gets lists the requests, since callers index the result and take entry
// 0 as the first read.
std::vector<Seen> getsOf(Fixture& f, const std::string& path) {
  std::vector<Seen> out;
  for (Seen& s : f.graph.Gets()) {
    if (s.Path == path) out.push_back(std::move(s));
  }
  return out;
}

TEST(EntraID, RefusedStreamPausesAloneWithOneReport) {
  Fixture f;
  std::atomic<bool> refused{false};
  std::atomic<int64_t> refusedAt{0};
  f.graph.SetOverride([&](const Seen& s) -> std::optional<std::string> {
    // The tests run left to right, so token requests and risk reads do not touch the flag. The
    // first sign-in read finds it false and is refused; later ones find it true and get the normal
    // answer.
    if (s.Method != "GET" || s.Path != kSignIns || refused.exchange(true)) return std::nullopt;
    refusedAt = nanos(s.At);
    return TestHTTPServer::Response(403, "Insufficient privileges to complete the operation.");
  });
  f.Start(f.Config("risk_detections,sign_ins"));
  f.driver.Run(250ms);
  ASSERT_TRUE(ClockDriver::Until([&] { return refused.load(); }));
  // Three poll intervals of 30 s, long enough to see both the pause and the stream's return.
  ASSERT_TRUE(f.RunFor(90s));
  f.driver.Stop();

  const auto errors = f.heard.Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0],
            "Entra API rejected credentials, permissions or request: HTTP 403 Forbidden: "
            "Insufficient privileges to complete the operation.");
  std::optional<int64_t> nextSignIn;
  for (const Seen& s : getsOf(f, kSignIns)) {
    if (nanos(s.At) > refusedAt) {
      nextSignIn = nanos(s.At);
      break;
    }
  }
  ASSERT_TRUE(nextSignIn);
  EXPECT_GE(*nextSignIn - refusedAt, 30 * kSec);  // one poll interval for every lane of it
  size_t riskMeanwhile = 0;
  for (const Seen& s : getsOf(f, kRisk)) {
    // Adds 1 for each risk read strictly inside the 30 s after the refusal.
    riskMeanwhile += nanos(s.At) > refusedAt && nanos(s.At) < refusedAt + 30 * kSec;
  }
  EXPECT_GE(riskMeanwhile, 2u);  // the other stream goes on: a window and a settle read
}

TEST(EntraID, ThrottledTenantHoldsEveryStreamForItsRetryAfter) {
  Fixture f;
  std::atomic<int> gets{0};
  std::atomic<int64_t> throttledAt{0};
  f.graph.SetOverride([&](const Seen& s) -> std::optional<std::string> {
    // Token requests stop at the first test and are not counted, so exactly the fourth page
    // request, of whichever stream, is throttled.
    if (s.Method != "GET" || ++gets != 4) return std::nullopt;
    throttledAt = nanos(s.At);
    return TestHTTPServer::Response(429, "slow down", {{"Retry-After", "20"}});
  });
  f.Start(f.Config("risk_detections,sign_ins,audit_logs"));
  f.driver.Run(250ms);
  ASSERT_TRUE(ClockDriver::Until([&] { return throttledAt.load() != 0; }));
  ASSERT_TRUE(f.RunFor(60s));
  f.driver.Stop();

  std::optional<int64_t> next;
  // Looks at all requests and not just the page reads, so a token request during the hold would
  // fail the test too.
  for (const Seen& s : f.graph.Requests()) {
    if (nanos(s.At) > throttledAt) {
      next = nanos(s.At);
      break;
    }
  }
  ASSERT_TRUE(next);
  EXPECT_GE(*next - throttledAt, 20 * kSec);
  // Collection must also resume soon after the 20 s: the bound of 25 s rules out waiting for a
  // full 30 s poll interval.
  EXPECT_LT(*next - throttledAt, 25 * kSec);
  EXPECT_EQ(Count(f.heard, "entraid collection: vendor_retry"), 1u);
  EXPECT_EQ(Count(f.heard,
                  "entraid vendor error: Entra API temporarily unavailable: HTTP 429 Too "
                  "Many Requests: slow down"),
            1u);
  // Throttling is reported in the debug log alone; it must not reach the error log.
  EXPECT_TRUE(f.heard.Errors().empty());
}

// Past 72 hours the coverage floor rises in every cycle; a settle scan of two pages that
// begins above it must keep its continuation and finish.
TEST(EntraID, SettleScanOfTwoPagesCompletesPast72Hours) {
  Fixture f;
  f.graph.SetPageSize(1);
  Runtime rt;
  // The start lies 72 hours and one minute before S, so the end of the 72-hour window, the
  // boundary below, is S-60s.
  rt.Start = f.S - (72 * 3600 + 60) * kSec;
  rt.Window = 72h;  // the first live window has ended: the live position is 60 s behind
  const int64_t boundary = rt.Start + 72 * 3600 * kSec;
  // Both items lie within the five minutes before the boundary, where the settle scan reads, and
  // with one item a page they need two pages.
  f.graph.Add({kRisk, "x1", boundary - 100 * kSec});
  f.graph.Add({kRisk, "x2", boundary - 50 * kSec});
  f.Start(f.Config(""), rt);
  f.driver.Run(250ms);
  const auto settle = [&] {
    std::vector<Seen> out;
    for (Seen& s : getsOf(f, kRisk)) {
      // The lower bound tells the settle scan apart from the live reads of the same collection: it
      // starts five minutes before the live position, here S-360s.
      if (s.From == boundary - 300 * kSec) out.push_back(std::move(s));
    }
    return out;
  };
  ASSERT_TRUE(ClockDriver::Until(
      [&] {
        auto s = settle();
        // A Skip of 1 marks the continuation. If the rising floor made the scan start over, it
        // would ask for page one again and again.
        return std::any_of(s.begin(), s.end(), [](const Seen& x) { return x.Skip == 1; });
      },
      20s))
      << "settle page 2 never requested";
  // Shorter than the 30 s poll interval, so a third read in this time would mean the scan had not
  // finished.
  ASSERT_TRUE(f.RunFor(10s));
  f.driver.Stop();
  const auto reads = settle();
  ASSERT_GE(reads.size(), 2u);
  EXPECT_EQ(reads[0].Skip, 0u);
  EXPECT_EQ(reads[1].Skip, 1u);
  EXPECT_EQ(reads.size(), 2u);  // done: it rests a poll interval
  std::map<std::pair<std::string, std::string>, int> want{{{kRisk, "x1"}, 1}, {{kRisk, "x2"}, 1}};
  EXPECT_EQ(f.Shipped(), want);
}

// A history of three entries: while none is confirmed the lane stalls; once they are, a
// pressure pass gives up the oldest confirmed entries and raises the floor past them.
TEST(EntraID, FullHistoryWaitsForConfirmationThenRaisesTheFloor) {
  Fixture f;
  // Records are admitted but stay unconfirmed until AckAll, so the test decides when entries may
  // be given up.
  f.sink->AutoAck = false;
  Runtime rt;
  rt.Start = f.S - 20 * 60 * kSec;
  // Two live windows have already ended at S: the first holds m1, m2 and m3 and fills the history,
  // and the second holds m11 and m12, for which there is no room yet.
  rt.Window = 10min;
  rt.LiveCapacity = 3;
  rt.ReconcileInterval = 1min;  // replay passes, which must not read below the raised floor
  rt.AckInterval = [](base::SysTime) { return base::Duration(1s); };
  const int64_t S0 = rt.Start;
  for (int m : {1, 2, 3, 11, 12}) f.graph.Add({kRisk, "m" + std::to_string(m), S0 + m * 60 * kSec});
  f.Start(f.Config("risk_detections"), rt);
  f.driver.Run(250ms);
  ASSERT_TRUE(f.WaitShipped(3));
  // Waits for the pressure line three times, which shows the lane trying again rather than
  // stopping, while the next two lines show that it ships nothing more and gives nothing up.
  ASSERT_TRUE(ClockDriver::Until(
      [&] { return Count(f.heard, "entraid collection: live_history_pressure") >= 3; }));
  EXPECT_EQ(f.sink->Admitted().size(), 3u);
  EXPECT_EQ(Count(f.heard, "entraid collection: history_coverage_reduced"), 0u);
  f.sink->AckAll();
  ASSERT_TRUE(f.WaitShipped(5));
  // Long enough for several replay passes at one a minute. An entry that was given up is no longer
  // remembered, so a pass reading below the raised floor would ship its item again and the map
  // below would show a 2.
  ASSERT_TRUE(f.RunFor(5min));
  f.driver.Stop();
  f.sink->AckAll();
  EXPECT_GE(Count(f.heard, "entraid collection: history_coverage_reduced"), 1u);
  EXPECT_LE(f.Adapter().LiveEntries(), 3u);
  std::map<std::pair<std::string, std::string>, int> want;
  for (int m : {1, 2, 3, 11, 12}) want[{kRisk, "m" + std::to_string(m)}] = 1;
  EXPECT_EQ(f.Shipped(), want);
}

TEST(EntraID, FullLastPageSplitsTheWindowAtItsMidpoint) {
  Fixture f;
  for (int i = 0; i < 1000; ++i) {
    // One item every 20 ms: 1000 of them cover 20 s, the last at S+19.98s. The first half of the
    // split window then holds 750 and the second 250.
    f.graph.Add({kRisk, "i" + std::to_string(i), f.S + i * 20'000'000LL});  // [S, S+20s)
  }
  f.Start(f.Config(""));
  f.driver.Run(250ms);
  ASSERT_TRUE(f.WaitShipped(1000));
  // Reaching 1000 records does not prove that the second half was read, since the first, undivided
  // read already covered every item. So the exact bounds of that read are awaited.
  ASSERT_TRUE(ClockDriver::Until([&] {
    for (const Seen& s : getsOf(f, kRisk)) {
      if (s.From == f.S + 15 * kSec && s.To == f.S + 30 * kSec) return true;
    }
    return false;
  })) << "the rest of the window was never read";
  f.driver.Stop();
  const auto gets = getsOf(f, kRisk);
  EXPECT_EQ(gets[0].From, f.S);
  EXPECT_EQ(gets[0].To, f.S + 30 * kSec);
  EXPECT_EQ(gets[1].From, f.S);  // the first half, proven
  EXPECT_EQ(gets[1].To, f.S + 15 * kSec);
  EXPECT_EQ(Count(f.heard, "entraid collection: interval_split"), 1u);
  EXPECT_EQ(f.Shipped().size(), 1000u);
  // The items were read again after the split, and must still have shipped only once.
  for (const auto& [key, n] : f.Shipped()) EXPECT_EQ(n, 1) << key.second;
}

TEST(EntraID, RepeatedLinkIsAnInvalidPageThatBacksOff) {
  Fixture f;
  f.graph.Add({kRisk, "loop", f.S + kSec});
  f.graph.SetOverride([&](const Seen& s) -> std::optional<std::string> {
    if (s.Method != "GET") return std::nullopt;
    // The link is the address of the request itself, so following it would go round for ever.
    const std::string self = f.graph.Base() + s.Path + "?" + net::EncodeQuery(s.Query);
    return TestHTTPServer::Response(200, R"({"value":[{"id":"loop","activityDateTime":")" +
                                             msgraph::FilterTime(f.S + kSec) +
                                             R"("}],"@odata.nextLink":")" + self + R"("})");
  });
  f.Start(f.Config(""));
  f.driver.Run(250ms);
  // Six reads give the five gaps checked below.
  ASSERT_TRUE(ClockDriver::Until([&] { return getsOf(f, kRisk).size() >= 6; }));
  f.driver.Stop();
  const auto gets = getsOf(f, kRisk);
  // 1, 2, 4, 8, 16 s of back-off, each plus up to a tenth; the pacing hides the first two.
  const base::Duration want[] = {2500ms, 2500ms, 4s, 8s, 16s};
  for (size_t i = 1; i < 6; ++i) {
    const base::Duration gap = gets[i].At - gets[i - 1].At;
    EXPECT_GE(gap, want[i - 1]) << i;
    // For a wanted 4 s the gap must lie between 4 s and 4.9 s: the tenth makes 4.4 s, and half a
    // second of slack comes on top.
    EXPECT_LE(gap, std::max(want[i - 1], base::Duration(want[i - 1] * 11 / 10)) + 500ms) << i;
  }
  // The item on the page is valid by itself and still must not ship.
  EXPECT_TRUE(f.sink->Admitted().empty());  // one bad link invalidates the page
  EXPECT_GE(Count(f.heard, "entraid collection: invalid_page"), 5u);
  EXPECT_GE(Count(f.heard,
                  "entraid vendor error: Entra page invalid: response page failed "
                  "collection validation"),
            5u);
}

TEST(EntraID, SecretsStayOutOfEveryLine) {
  Fixture f;
  std::atomic<int> posts{0};
  f.graph.SetOverride([&](const Seen& s) -> std::optional<std::string> {
    // Only the first token request is refused, with a body that repeats the secret. The next one
    // succeeds, so that page requests follow and the answer below can repeat the bearer token.
    if (s.Method == "POST" && ++posts == 1) {
      return TestHTTPServer::Response(401, "bad client_secret " + kSecret);
    }
    if (s.Method == "GET") {
      return TestHTTPServer::Response(503, "overloaded; you sent " + s.Authorization);
    }
    return std::nullopt;
  });
  f.Start(f.Config(""));
  f.driver.Run(250ms);
  // The second read shows that the collector has dealt with the first 503, so its line is in the
  // log by now.
  ASSERT_TRUE(ClockDriver::Until([&] { return f.graph.Gets().size() >= 2; }));
  f.driver.Stop();
  const std::string all = f.heard.All();
  EXPECT_EQ(all.find(kSecret), std::string::npos) << all;
  EXPECT_EQ(all.find("Bearer tok-"), std::string::npos) << all;
  // These two checks keep the ones above honest: the vendor's errors did reach the log, so the
  // secrets are absent because they were removed and not because nothing was written.
  EXPECT_NE(all.find("Entra API rejected credentials, permissions or request: HTTP 401"),
            std::string::npos)
      << all;
  EXPECT_NE(all.find("entraid vendor error: Entra API temporarily unavailable: HTTP 503"),
            std::string::npos)
      << all;
}

TEST(EntraID, CloseDuringAHungRequestIsPrompt) {
  Fixture f;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> hung{false};
  f.graph.SetOverride([&](const Seen& s) -> std::optional<std::string> {
    if (s.Method != "GET") return std::nullopt;
    hung = true;
    std::unique_lock lk(mu);
    // Holds the answer for up to 30 s of real time, or until the test releases it.
    cv.wait_for(lk, 30s, [&] { return release; });
    return TestHTTPServer::Response(200, R"({"value":[]})");
  });
  f.Start(f.Config(""));
  f.driver.Run(250ms);
  ASSERT_TRUE(ClockDriver::Until([&] { return hung.load(); }));
  // With the fake clock standing still, Close cannot get away by waiting for a timeout on it.
  f.driver.Stop();
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_TRUE(f.started.Adapter->Close());
  // Real time, and far below the 30 s the handler would hold the answer, so Close must have
  // abandoned the request instead of waiting for it.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 3s);
  EXPECT_TRUE(f.started.Stopped->IsClosed());
  {
    std::lock_guard lk(mu);
    // Set under the lock that the waiting handler uses, so the wake-up cannot be missed; the
    // handler then returns without sitting out its 30 s.
    release = true;
  }
  cv.notify_all();
}

TEST(EntraID, LookbackReplaysTheWindowThroughReceipts) {
  Fixture f;
  auto deduper = utils::NewLocalDeduper(1min, 2h, f.clock);
  ASSERT_TRUE(deduper);
  std::mutex mu;
  utils::LookbackObservation total;
  auto lb = std::make_shared<utils::LookbackConfig>();
  // One hour back from the start covers old1 at -50 minutes and old2 at -10 minutes. new1 lies
  // after the start and belongs to live collection.
  lb->Window = 1h;
  lb->Deduper = *deduper;
  lb->Namespace = "entraid-test";
  lb->Observer = [&](const utils::LookbackObservation& o) {
    // The observer and the waiting test both touch total, so both take the lock. Observations are
    // added up, which treats each one as an increment.
    std::lock_guard lk(mu);
    total.Starts += o.Starts;
    total.Completed += o.Completed;
    total.Duplicates += o.Duplicates;
    total.Fetched += o.Fetched;
  };
  f.graph.Add({kRisk, "old1", f.S - 50 * 60 * kSec});
  f.graph.Add({kRisk, "old2", f.S - 10 * 60 * kSec});
  f.graph.Add({kRisk, "new1", f.S + 5 * kSec});
  EntraIDConfig c = f.Config("");
  c.Lookback = lb;
  // The replay needs a view that gives receipts, so the fixture's default view is replaced.
  f.Start(c, {}, std::make_unique<fakes::FakeReceiptView>(f.sink));
  f.driver.Run(250ms);
  ASSERT_TRUE(f.WaitShipped(3));
  ASSERT_TRUE(ClockDriver::Until([&] {
    std::lock_guard lk(mu);
    return total.Completed >= 1;
  }));
  // Another minute in which a second replay would show up as a second start or as a doubled
  // record.
  ASSERT_TRUE(f.RunFor(60s));
  f.driver.Stop();
  std::map<std::pair<std::string, std::string>, int> want{
      {{kRisk, "old1"}, 1}, {{kRisk, "old2"}, 1}, {{kRisk, "new1"}, 1}};
  EXPECT_EQ(f.Shipped(), want);
  std::lock_guard lk(mu);
  EXPECT_EQ(total.Starts, 1u);
  EXPECT_EQ(total.Completed, 1u);
}

// Confirmed entries only within the five minutes before the live position: under pressure they
// are given up too, and the floor rises into the settle window.
TEST(EntraID, PressureGivesUpRecentConfirmedEntriesWhenNothingOlderIsLeft) {
  Fixture f;
  Runtime rt;
  // The only finished live window is [S-10min, S). Its items lie 4, 3 and 2 minutes before S, all
  // within the last five minutes, and they fill the history of three.
  rt.Start = f.S - 10 * 60 * kSec;
  rt.Window = 10min;
  rt.LiveCapacity = 3;
  rt.AckInterval = [](base::SysTime) { return base::Duration(1s); };
  for (int m : {6, 7, 8}) f.graph.Add({kRisk, "m" + std::to_string(m), rt.Start + m * 60 * kSec});
  // The fourth item needs a place that only giving up one of those three can provide.
  f.graph.Add({kRisk, "next", f.S + 60 * kSec});
  f.Start(f.Config(""), rt);
  f.driver.Run(250ms);
  ASSERT_TRUE(f.WaitShipped(4));
  f.driver.Stop();
  EXPECT_EQ(Count(f.heard, "entraid collection: history_coverage_reduced"), 1u);
  std::map<std::pair<std::string, std::string>, int> want{
      {{kRisk, "m6"}, 1}, {{kRisk, "m7"}, 1}, {{kRisk, "m8"}, 1}, {{kRisk, "next"}, 1}};
  EXPECT_EQ(f.Shipped(), want);
}

// Times at the ends of what a nanosecond count holds saturate instead of wrapping: such items
// lie outside every window, and a Retry-After date in year 9999 holds requests.
TEST(EntraID, TimesAtTheEndsOfTheRangeSaturate) {
  Fixture f;
  std::atomic<int> gets{0};
  f.graph.SetOverride([&](const Seen& s) -> std::optional<std::string> {
    if (s.Method != "GET") return std::nullopt;
    if (++gets == 1) {
      // The first and second items have dates far outside what 64-bit nanoseconds can hold,
      // roughly the years 1677 to 2262. They must neither ship nor spoil the page for the third.
      return TestHTTPServer::Response(
          200, R"({"value":[{"id":"early","activityDateTime":"0001-01-01T00:00:00Z"},)"
               R"({"id":"late","activityDateTime":"9999-12-31T23:59:59.9999999Z"},)"
               R"({"id":"now","activityDateTime":")" +
                   msgraph::FilterTime(f.S + kSec) + R"("}]})");
    }
    return TestHTTPServer::Response(503, "later",
                                    {{"Retry-After", "Fri, 31 Dec 9999 23:59:59 GMT"}});
  });
  f.Start(f.Config(""));
  f.driver.Run(250ms);
  ASSERT_TRUE(ClockDriver::Until([&] { return gets >= 2; }));
  ASSERT_TRUE(f.RunFor(10min));
  f.driver.Stop();
  // Ten minutes without a third read. A date that wrapped round would land in the past and let
  // requests go on at once.
  EXPECT_EQ(gets.load(), 2);
  // Only ids matter here, so the collection is left empty in both maps.
  std::map<std::pair<std::string, std::string>, int> want{{{"", "now"}, 1}};
  std::map<std::pair<std::string, std::string>, int> got;
  for (const base::Value& v : f.sink->Admitted()) ++got[{"", std::string(v.at("id").as_string())}];
  EXPECT_EQ(got, want);
}

// "buffer full" is ridden out quietly in 250 ms attempts; any other refusal of a record is
// reported and retried at a later cycle, and collection goes on.
TEST(EntraID, AdmissionRefusalsDoNotEndCollection) {
  Fixture f;
  std::atomic<int> attempts{0};
  f.sink->Outcome = [&](const fakes::Message&, base::Duration) -> std::optional<base::Error> {
    const int n = ++attempts;
    // Attempts 1 to 40 find the buffer full, attempt 41 fails in another way, and from 42 on the
    // record is taken.
    if (n <= 40) return base::Error(vrxclient::ErrBufferFull);
    if (n == 41) return base::Error("disk on fire");
    return std::nullopt;
  };
  f.graph.Add({kRisk, "one", f.S + kSec});
  f.Start(f.Config(""));
  f.driver.Run(250ms);
  ASSERT_TRUE(f.WaitShipped(1));
  ASSERT_TRUE(f.RunFor(1min));
  f.driver.Stop();
  // Holds for the failed attempts and the successful one alike.
  for (const auto& a : f.sink->Attempts()) EXPECT_EQ(a.Timeout, 250ms);
  EXPECT_EQ(f.sink->Admitted().size(), 1u);
  EXPECT_EQ(Count(f.heard, "entraid collection: admission_failed"), 1u);
  // Forty-one refusals leave one line of each kind, so the log does not grow with the number of
  // attempts.
  EXPECT_EQ(Count(f.heard, "entraid collection: collection_stalled"), 1u);
  EXPECT_TRUE(f.heard.Warnings().empty());
  EXPECT_TRUE(f.heard.Errors().empty());
}

// A stream that stays unavailable reports once per episode, after the failure limit, and keeps
// trying.
TEST(EntraID, LastingUnavailabilityIsReportedOnce) {
  Fixture f;
  Runtime rt;
  // Shortened so that the report comes early in the test.
  rt.FailureLimit = 2min;
  f.graph.SetOverride([&](const Seen& s) -> std::optional<std::string> {
    if (s.Method != "GET") return std::nullopt;
    return TestHTTPServer::Response(503, "maintenance");
  });
  f.Start(f.Config(""), rt);
  f.driver.Run(250ms);
  ASSERT_TRUE(ClockDriver::Until([&] { return !f.heard.Errors().empty(); }));
  // More than twice the failure limit again, so a report that repeated per limit would appear a
  // second time.
  ASSERT_TRUE(f.RunFor(5min));
  f.driver.Stop();
  const auto errors = f.heard.Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0],
            "Entra collection unavailable or invalid for a continuous retry interval: Entra API "
            "temporarily unavailable: HTTP 503 Service Unavailable: maintenance");
  const auto gets = f.graph.Gets();
  // The span from the first to the last read passes the two-minute limit, so reads went on after
  // the report.
  EXPECT_GT(nanos(gets.back().At) - nanos(gets.front().At), 4 * 60 * kSec);  // still trying
}

// A slash and a question mark in the tenant are escaped while the equals sign stays. An empty
// tenant, which Validate refuses, is accepted by the constructor and gives an empty segment.
TEST(EntraID, TokenRequestsGoToTheTenantsEndpoint) {
  struct Case {
    std::string tenant, path;
  } cases[] = {
      {"contoso", "/contoso/oauth2/v2.0/token"},
      // The tenant is one path segment: it cannot steer the request elsewhere.
      {"a/b?x=1", "/a%2Fb%3Fx=1/oauth2/v2.0/token"},
      {"", "//oauth2/v2.0/token"},
  };
  for (const Case& c : cases) {
    // A new fixture for each case, so the front of its request log is that case's own first
    // request.
    Fixture f;
    EntraIDConfig conf = f.Config("");
    conf.TenantID = c.tenant;
    f.Start(conf);
    f.driver.Run(250ms);
    ASSERT_TRUE(ClockDriver::Until([&] { return !f.graph.Requests().empty(); }));
    f.driver.Stop();
    const Seen first = f.graph.Requests().front();
    EXPECT_EQ(first.Method, "POST");
    EXPECT_EQ(first.Path, c.path);
    EXPECT_EQ(first.Body,
              "client_id=app-id&client_secret=" + net::QueryEscape(kSecret) +
                  "&grant_type=client_credentials&scope=https%3A%2F%2Fgraph.microsoft.com%2F."
                  "default");
  }
}

}  // namespace
}  // namespace vrx_entraid
