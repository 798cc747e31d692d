#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adapters/saas/hubspot/hubspot.h"
#include "base/clock.h"
#include "base/timefmt.h"
#include "paged_vendor.h"

using namespace std::chrono_literals;
using pollingtest::JSON;
using pollingtest::Reply;
using pollingtest::Seen;

namespace vrx_hubspot {
namespace {

constexpr char kToken[] = "hs-t0ken-71c2de";
constexpr char kPath[] = "/account-info/v3/activity/audit-logs";

struct Fixture : pollingtest::PagedVendor {
  void Start(std::string url = "") {
    HubSpotConfig c;
    log.Attach(c.ClientOptions);
    c.AccessToken = kToken;
    c.URL = url.empty() ? server.URL(std::string(kPath) + "?limit=2") : url;
    auto s =
        NewHubSpotAdapterWithSink(base::Context(clock), std::make_unique<fakes::FakeView>(sink), c);
    ASSERT_TRUE(s) << s.error().Text();
    started = std::move(*s);
  }
  std::vector<std::string> Shipped() {
    std::vector<std::string> out;
    for (const base::Value& r : sink->Admitted()) out.push_back(base::WriteJSON(r));
    return out;
  }
};

std::string Page(const std::string& results, const std::string& after = "") {
  std::string paging = after.empty() ? R"({"next":{"link":""}})"
                                     : R"({"next":{"after":")" + after + R"(","link":"x"}})";
  return R"({"results":)" + results + R"(,"paging":)" + paging + "}";
}

base::SysTime At(const Seen& s, const char* key) { return *base::ParseRFC3339(s.Query.at(key)[0]); }

TEST(HubSpot, AScanShipsOnceCompleteAndEachEntryOnce) {
  Fixture f;
  const base::SysTime start = f.clock.Now();
  f.pages = [](const Seen& s, int n) -> Reply {
    switch (n) {
      case 1:  // entries without a text id are told apart by content
        return JSON(200, Page(R"([{"id":"a","occurredAt":"2026-03-10T15:20:10Z"},
                                   {"id":7,"x":1},{"id":7,"x":2},{"x":1,"id":7}])",
                              "c2"));
      case 2:
        EXPECT_EQ(s.Query.at("after")[0], "c2");
        return JSON(200, Page(R"([{"id":"a","occurredAt":"2026-03-10T15:20:10Z"},
                                   {"id":"b","occurredAt":"bad"}])"));
      default:  // a is remembered; b, whose time is unreadable, is not
        return JSON(200, Page(R"([{"id":"a","occurredAt":"2026-03-10T15:20:10Z"},
                                   {"id":"b","occurredAt":"bad"},{"id":"c"}])"));
    }
  };
  f.Start();
  ASSERT_TRUE(pollingtest::RunUntil(f.clock, [&] { return f.sink->Admitted().size() >= 6; }))
      << f.log.All();
  EXPECT_EQ(f.Shipped(),
            (std::vector<std::string>{R"({"id":"a","occurredAt":"2026-03-10T15:20:10Z"})",
                                      R"({"id":7,"x":1})", R"({"id":7,"x":2})",
                                      R"({"id":"b","occurredAt":"bad"})",
                                      R"({"id":"b","occurredAt":"bad"})", R"({"id":"c"})"}));
  std::vector<Seen> req = f.server.Requests();
  ASSERT_GE(req.size(), 3u);
  for (const Seen& s : req) {
    EXPECT_EQ(s.Path, kPath);
    EXPECT_EQ(s.Req.Headers.Get("Authorization").value_or(""), std::string("Bearer ") + kToken);
    EXPECT_EQ(s.Query.at("limit")[0], "2");  // the URL's own query stays
  }
  // The first scan begins where the adapter started, 30 seconds before its first poll; its
  // second page keeps its window.
  EXPECT_EQ(req[0].At - start, 30s);
  EXPECT_EQ(At(req[0], "occurredAfter"), start);
  EXPECT_EQ(At(req[0], "occurredBefore"), req[0].At);
  EXPECT_EQ(At(req[1], "occurredBefore"), req[0].At);
  EXPECT_EQ(req[2].Query.count("after"), 0u);
  EXPECT_EQ(At(req[2], "occurredBefore"), req[2].At);
  EXPECT_TRUE(f.log.Errors().empty()) << f.log.All();
}

TEST(HubSpot, AFailedPageIsResumedAtItsCursorAndNothingShipsBefore) {
  struct Case {
    const char* name;
    Reply fail;
    const char* error;
  };
  std::vector<Case> cases = {
      {"server error", JSON(500, std::string(R"({"message":"boom )") + kToken + "\"}"),
       "hubspot api non-200: 500 Internal Server Error\nREQUEST: {\"message\":\"boom "
       "[REDACTED]\"}\nRESPONSE: {\"message\":\"boom [REDACTED]\"}"},
      {"not json", JSON(200, "<html>"), "hubspot api invalid json: "},
      {"wrong shape", JSON(200, R"({"results":{"id":"x"}})"), "hubspot api invalid json: "},
      {"cut body", Reply{"HTTP/1.1 200 OK\r\nContent-Length: 90\r\n\r\n{\"results\":[", true},
       "error: "},
      {"broken head", Reply{"HTTP/1.1 200 OK\r\nContent-Length: zz\r\n\r\n", true},
       "http.Client.Do(): "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.pages = [&](const Seen&, int n) -> Reply {
      if (n == 1) return JSON(200, Page(R"([{"id":"p1"}])", "c2"));
      if (n == 2) return c.fail;
      return JSON(200, Page(R"([{"id":"p1"},{"id":"p2"}])"));
    };
    f.Start();
    ASSERT_TRUE(f.RunUntilCalls(2));
    ASSERT_TRUE(pollingtest::RunUntil(f.clock, [&] { return !f.log.Errors().empty(); }))
        << f.log.All() << f.calls;
    EXPECT_TRUE(f.sink->Admitted().empty());
    ASSERT_TRUE(pollingtest::RunUntil(f.clock, [&] { return f.sink->Admitted().size() >= 2; }));
    EXPECT_EQ(f.Shipped(), (std::vector<std::string>{R"({"id":"p1"})", R"({"id":"p2"})"}));
    std::vector<Seen> req = f.server.Requests();
    ASSERT_EQ(req.size(), 3u);
    EXPECT_EQ(req[2].Query.at("after")[0], "c2");
    EXPECT_EQ(req[2].Query.at("occurredBefore"), req[0].Query.at("occurredBefore"));
    EXPECT_EQ(req[2].At - req[1].At, 30s);
    std::vector<std::string> errors = f.log.Errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind(c.error, 0), 0u) << errors[0];
    EXPECT_EQ(f.log.All().find(kToken), std::string::npos);
  }
}

TEST(HubSpot, EightFailuresAtACursorStartTheScanOverWithoutRepeats) {
  Fixture f;
  f.pages = [](const Seen& s, int n) -> Reply {
    if (s.Query.count("after") == 0) return JSON(200, Page(R"([{"id":"p1"}])", "c2"));
    // Seven failures, one success at the cursor that leads on, then eight more.
    if (n == 9) return JSON(200, Page(R"([{"id":"p2"}])", "c3"));
    return JSON(503, "{}");
  };
  f.Start();
  ASSERT_TRUE(f.RunUntilCalls(19));
  std::vector<Seen> req = f.server.Requests();
  std::vector<std::string> cursors;
  for (const Seen& s : req) cursors.push_back(s.Query.count("after") ? s.Query.at("after")[0] : "");
  const std::vector<std::string> want = {"",   "c2", "c2", "c2", "c2", "c2", "c2", "c2", "c2", "c3",
                                         "c3", "c3", "c3", "c3", "c3", "c3", "c3", "",   "c2"};
  EXPECT_EQ(std::vector<std::string>(cursors.begin(), cursors.begin() + 19), want);
  EXPECT_EQ(req[18].Query.at("occurredBefore"), req[0].Query.at("occurredBefore"));
}

TEST(HubSpot, AScanThatStalledLongerThanTheOverlapLeavesNoGap) {
  Fixture f;
  const base::SysTime start = f.clock.Now();
  f.pages = [](const Seen&, int n) -> Reply {
    if (n == 1) return JSON(200, Page("[]"));  // completes at start + 30 s
    if (n == 2) return JSON(200, Page(R"([{"id":"s1"}])", "c"));
    if (n < 100) return JSON(503, "{}");  // about 49 minutes of failures
    return JSON(200, Page("[]"));
  };
  f.Start();
  ASSERT_TRUE(f.RunUntilCalls(101));
  std::vector<Seen> req = f.server.Requests();
  // The stalled scan keeps its window until it completes; the one after it starts where it
  // ended, not 30 minutes back.
  EXPECT_EQ(At(req[1], "occurredAfter"), start);
  EXPECT_EQ(At(req[99], "occurredBefore"), req[1].At);
  EXPECT_GT(req[100].At - req[1].At, 45min);
  EXPECT_EQ(At(req[100], "occurredAfter"), req[1].At);
  EXPECT_EQ(f.Shipped(), (std::vector<std::string>{R"({"id":"s1"})"}));
}

TEST(HubSpot, AnUnusableURLIsReportedAndEndsCollection) {
  Fixture f;
  f.pages = [](const Seen&, int) { return JSON(200, Page("[]")); };
  f.Start("ftp://127.0.0.1/x");
  ASSERT_TRUE(pollingtest::RunUntil(f.clock, [&] { return f.started->Stopped->IsClosed(); }));
  std::vector<std::string> errors = f.log.Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "unusable url: url scheme \"ftp\" is not http or https");
  EXPECT_EQ(f.server.Requests().size(), 0u);
}

}  // namespace
}  // namespace vrx_hubspot
