/*
 * Runs the Trend Micro adapter against a local HTTP server on a fake clock and checks how it reads
 * alerts window by window. The adapter asks for a time window, follows nextLink from page to page
 * and ships the records once the whole window is read; the next window starts where that one
 * ended, while a failed window is asked for again. Each test sets the fixture's alerts function
 * before Start and then moves the clock until enough requests or records have arrived. Requests
 * are recorded by the server, records by the fake sink and errors by the fixture's log.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "adapters/security/trendmicro/trendmicro.h"
#include "base/clock.h"
#include "base/timefmt.h"
#include "harness.h"
#include "support/fake_client.h"
#include "vendor_server.h"

using namespace std::chrono_literals;
using pollingtest::JSON;
using pollingtest::Reply;
using pollingtest::Seen;

namespace vrx_trendmicro {
namespace {

// Sent after "Bearer ", and searched for in the log, where it must not appear.
constexpr char kToken[] = "tm-api-t0ken-value";
constexpr char kPath[] = "/v3.0/workbench/alerts";

// The server's handler uses alerts and calls, so they are declared before it. The adapter in
// started is declared last and so goes first.
struct Fixture {
  base::FakeClock clock{*base::ParseRFC3339("2026-03-10T15:20:00Z")};
  std::shared_ptr<fakes::FakeClient> sink = std::make_shared<fakes::FakeClient>();
  pollingtest::LogLines log;
  std::function<Reply(const Seen&, int n)> alerts;  // n counts requests from 1
  std::atomic<int> calls{0};
  // The count covers the whole server, whatever the path, so pages reached by a link raise it too.
  pollingtest::VendorServer server{clock, [this](const Seen& s) { return alerts(s, ++calls); }};
  std::optional<utils::Started> started;

  TrendMicroConfig Config() {
    TrendMicroConfig c;
    c.ClientOptions.Identity.Oid = "7e0b2e8c-3f1a-4c55-9a51-2d4f8b1e6a10";
    c.ClientOptions.Identity.InstallationKey = "key";
    c.ClientOptions.Platform = "json";
    log.Attach(c.ClientOptions);
    c.APIToken = kToken;
    c.URL = server.URL() + "//";
    return c;
  }
  void Start() {
    auto s = NewTrendMicroAdapterWithSink(base::Context(clock),
                                          std::make_unique<fakes::FakeView>(sink), Config());
    ASSERT_TRUE(s) << s.error().Text();
    started = std::move(*s);
  }
  // The count rises when a request arrives, before its answer is made. To know that answer n was
  // handled, wait for request n + 1.
  bool RunUntilCalls(int n) {
    return pollingtest::RunUntil(clock, [&] { return calls >= n; });
  }
  ~Fixture() {
    if (started) {
      EXPECT_TRUE(started->Adapter->Close());
    }
  }
};

// Empty items leave the field out altogether, while "[]" gives an empty array. Page("", "/p3") is
// {"nextLink":"/p3"}, a page without items that still leads on.
std::string Page(const std::string& items, const std::string& next = "") {
  std::string body = "{" + (items.empty() ? "" : R"("items":)" + items);
  if (!next.empty())
    body += std::string(items.empty() ? "" : ",") + R"("nextLink":")" + next + "\"";
  return body + "}";
}

std::vector<std::string> Names(const std::vector<base::Value>& records) {
  std::vector<std::string> out;
  for (const base::Value& r : records) out.emplace_back(r.at("n").as_string());
  return out;
}

TEST(TrendMicro, ReadsEveryPageOfAWindowAndTheNextWindowAbutsIt) {
  Fixture f;
  f.alerts = [&](const Seen&, int n) -> Reply {
    // The 7 is no object and is passed over without failing the page. The link holds a raw space
    // and a pipe to test the escaping.
    if (n == 1) return JSON(200, Page(R"([{"n":"a1"},7,{"n":"a2"}])", f.server.URL("/p2?c=x y|z")));
    if (n == 2) return JSON(200, Page("", f.server.URL("/p3")));  // no items, yet a link
    if (n == 3) return JSON(200, Page(R"([{"n":"a3"}])"));
    return JSON(200, Page("[]"));
  };
  const base::SysTime t0 = f.clock.Now();
  f.Start();
  // The fourth request opens the second window, so the three pages of the first have been handled
  // by then.
  ASSERT_TRUE(f.RunUntilCalls(4));
  std::vector<Seen> seen = f.server.Requests();
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen[0].Path, kPath);  // the configured URL's trailing slashes are dropped
  // The first poll waits a full interval; nothing is asked for at the start.
  EXPECT_GE(seen[0].At - t0, 60s);
  // The first window begins 24 hours before the adapter started, not 24 hours before this request.
  EXPECT_EQ(seen[0].Query["startDateTime"], std::vector<std::string>{"2026-03-09T15:20:00Z"});
  EXPECT_EQ(seen[0].Query["endDateTime"],
            std::vector<std::string>{base::FormatRFC3339(seen[0].At)});
  // One past the path is just after the "?", so endDateTime must be the first parameter.
  EXPECT_EQ(seen[0].Req.Target.find("endDateTime"), std::string(kPath).size() + 1);
  // Bytes that no request may carry raw are escaped; the rest of the link goes as given.
  EXPECT_EQ(seen[1].Req.Target, "/p2?c=x%20y%7Cz");
  EXPECT_EQ(seen[2].Req.Target, "/p3");
  for (int i : {0, 1, 2}) {
    EXPECT_EQ(seen[i].Req.Headers.Get("Authorization").value_or(""),
              std::string("Bearer ") + kToken);
  }
  EXPECT_EQ(seen[3].Query["startDateTime"], seen[0].Query["endDateTime"]);
  EXPECT_GE(seen[3].At - seen[2].At, 60s);
  EXPECT_EQ(Names(f.sink->Admitted()), (std::vector<std::string>{"a1", "a2", "a3"}));
  EXPECT_TRUE(f.log.Errors().empty());
}

// Each failure of a later page drops the window's first page and asks for the same window
// again at the next poll; nothing is shipped twice.
TEST(TrendMicro, AFailedPageShipsNothingAndTheWindowRepeats) {
  struct Case {
    std::string name;
    std::function<Reply()> second;  // the answer that fails; none: the link is foreign
    std::string error;
  };
  // The foreign server has its own clock, as it outlives the fixture made for each case.
  base::FakeClock otherClock{base::SysTime{}};
  pollingtest::VendorServer foreign(otherClock, [](const Seen&) { return JSON(200, Page("[]")); });
  const std::vector<Case> cases = {
      {"500 echoing the token", [] { return JSON(500, std::string("down for ") + kToken); },
       "failed to fetch alerts: API returned status 500: down for [REDACTED]"},
      {"items of another kind", [] { return JSON(200, R"({"items":{"n":"lost"}})"); },
       "failed to fetch alerts: response 'items' is not an array"},
      {"401", [] { return JSON(401, "{}"); },
       "failed to fetch alerts: authentication failed (401) - check your API token"},
      {"a link to another origin",
       {},
       "failed to fetch alerts: nextLink " + foreign.URL("/steal") + " is not on the API's origin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    std::atomic<int> windows{0};
    // A case without a second answer links to the foreign server, so the failure has to come from
    // the adapter's own check of the origin.
    const std::string link = c.second ? f.server.URL("/p2") : foreign.URL("/steal");
    f.alerts = [&](const Seen& s, int) -> Reply {
      if (s.Path == "/p2") return c.second();
      // Counts first pages only. The first window gets a link that fails; the second gets a single
      // page without a link, so it can complete.
      if (++windows == 1) return JSON(200, Page(R"([{"n":"first"}])", link));
      return JSON(200, Page(R"([{"n":"again"}])"));
    };
    f.Start();
    ASSERT_TRUE(pollingtest::RunUntil(f.clock, [&] { return f.sink->Admitted().size() >= 1; }));
    std::vector<Seen> seen = f.server.To(kPath);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].Query["startDateTime"], seen[0].Query["startDateTime"]);
    // The repeated window keeps its start and ends later, so it covers the new time as well. The
    // times share one format, so comparing them as text follows their order.
    EXPECT_GT(seen[1].Query["endDateTime"], seen[0].Query["endDateTime"]);
    // "first" was read before the failure and must not be here: a window's records are held back
    // until its last page is in.
    EXPECT_EQ(Names(f.sink->Admitted()), std::vector<std::string>{"again"});
    // No request at all means that the token was not sent to the other origin.
    EXPECT_EQ(foreign.Requests().size(), 0u);
    EXPECT_EQ(f.log.Errors(), std::vector<std::string>{c.error});
    EXPECT_EQ(f.log.All().find(kToken), std::string::npos);
  }
}

TEST(TrendMicro, ValidateFillsDefaultsAndRefusesWhatCannotRun) {
  Fixture f;
  TrendMicroConfig c = f.Config();
  // Without a URL the region decides, and an empty region becomes "us". Regions are matched by
  // case, so "US" is refused below.
  c.URL.clear();
  ASSERT_TRUE(c.Validate());
  EXPECT_EQ(c.Region, "us");
  EXPECT_EQ(c.PollInterval, 60s);
  struct Case {
    std::function<void(TrendMicroConfig&)> change;
    std::string error;
  };
  for (const Case& k : std::vector<Case>{
           {[](TrendMicroConfig& c) { c.ClientOptions.Identity.Oid.clear(); },
            "client_options: missing oid"},
           {[](TrendMicroConfig& c) { c.APIToken.clear(); }, "missing api_token"},
           {[](TrendMicroConfig& c) { c.Region = "US"; },
            "invalid region: US (must be one of: us, eu, sg, jp, in, au)"},
       }) {
    TrendMicroConfig bad = f.Config();
    k.change(bad);
    base::Expected<void> r = bad.Validate();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), k.error);
    // Creating the adapter validates too, so a bad config gives an error and no adapter.
    EXPECT_FALSE(NewTrendMicroAdapterWithSink(base::Context(f.clock),
                                              std::make_unique<fakes::FakeView>(f.sink), bad));
  }
}

TEST(TrendMicro, CloseCutsAHungRequestShort) {
  Fixture f;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  f.alerts = [&](const Seen&, int) -> Reply {
    std::unique_lock<std::mutex> lock(mu);
    // The 20 s are real time and only a limit, so the handler ends even if the test stops early.
    cv.wait_for(lock, 20s, [&] { return release; });
    return JSON(200, Page("[]"));
  };
  f.Start();
  // The request has now arrived, so Close meets one that is still waiting for its answer.
  ASSERT_TRUE(f.RunUntilCalls(1));
  // Measured on the real clock, since the fake one stands still here. Under 5 s against the
  // handler's 20 s shows that Close did not wait for the answer.
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_TRUE(f.started->Adapter->Close());
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  EXPECT_TRUE(f.started->Stopped->IsClosed());
  // A request cut off by Close is not logged as a failure.
  EXPECT_TRUE(f.log.Errors().empty());
  {
    std::lock_guard<std::mutex> lock(mu);
    // Set under the lock, so the handler cannot check it and then miss the notification.
    release = true;
  }
  cv.notify_all();
}

}  // namespace
}  // namespace vrx_trendmicro
