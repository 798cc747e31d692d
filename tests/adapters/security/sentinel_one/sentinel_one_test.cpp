/*
 * Runs the SentinelOne adapter against a scripted console, a fake clock and a recording sink, and
 * checks config, time and cursor helpers on their own. Most adapter tests narrow the config to the
 * feed under study and answer other paths with empty pages, because feeds poll side by side and
 * the waits of one can move the clock for another. Replies are chosen by path and by the number of
 * requests to that path, then the recorded queries, their times, the shipped records and the log
 * are compared. The reply function must be set before Start.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "adapters/security/sentinel_one/s1_client.h"
#include "adapters/security/sentinel_one/sentinel_one.h"
#include "adapters/security/sentinel_one/sentinel_one_adapter.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "harness.h"
#include "support/fake_client.h"
#include "vendor_server.h"

using namespace std::chrono_literals;
using pollingtest::JSON;
using pollingtest::Reply;
using pollingtest::Seen;

namespace vrx_sentinelone {
namespace {

constexpr char kKey[] = "s1-api-t0ken-4477";
constexpr char kActivities[] = "/web/api/v2.1/activities";
constexpr char kAlerts[] = "/web/api/v2.1/cloud-detection/alerts";
constexpr char kThreats[] = "/web/api/v2.1/threats";
constexpr char kAgents[] = "/web/api/v2.1/agents";
constexpr char kGraphQL[] = "/web/api/v2.1/unifiedalerts/graphql";

// Like its members' order suggests, the server is built after the clock, reply function and
// counters it uses, and is destroyed after started.
struct Fixture {
  base::FakeClock clock{*base::ParseRFC3339("2026-03-10T15:20:00Z")};
  std::shared_ptr<fakes::FakeClient> sink = std::make_shared<fakes::FakeClient>();
  pollingtest::LogLines log;
  // Given the request and the count of requests to its path.
  std::function<Reply(const Seen&, int n)> answer;
  std::mutex mu;
  std::map<std::string, int> calls;
  pollingtest::VendorServer server{clock, [this](const Seen& s) -> Reply {
                                     int n;
                                     {
                                       std::lock_guard<std::mutex> lock(mu);
                                       n = ++calls[s.Path];
                                     }
                                     return answer(s, n);
                                   }};
  std::optional<utils::Started> started;

  SentinelOneConfig Config() {
    SentinelOneConfig c;
    c.ClientOptions.Identity.Oid = "7e0b2e8c-3f1a-4c55-9a51-2d4f8b1e6a10";
    c.ClientOptions.Identity.InstallationKey = "key";
    c.ClientOptions.Platform = "json";
    log.Attach(c.ClientOptions);
    c.Domain = server.URL("/");
    c.APIKey = kKey;
    return c;
  }
  // Kept apart from Start so that a test can look at the error of a constructor that fails.
  base::Expected<utils::Started> Make(SentinelOneConfig c) {
    return NewSentinelOneAdapterWithSink(base::Context(clock),
                                         std::make_unique<fakes::FakeView>(sink), std::move(c));
  }
  void Start(SentinelOneConfig c) {
    auto s = Make(std::move(c));
    ASSERT_TRUE(s) << s.error().Text();
    started = std::move(*s);
  }
  int Calls(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu);
    return calls[path];
  }
  // The count rises before the reply is made, so reaching n does not mean that the nth answer has
  // been handled. A test that checks what an answer led to waits for a later request or for the
  // sink.
  bool RunUntilCalls(const std::string& path, int n) {
    return pollingtest::RunUntil(clock, [&] { return Calls(path) >= n; });
  }
  std::vector<std::string> Shipped() {
    std::vector<std::string> out;
    for (const fakes::Attempt& a : sink->ShippedRecords()) {
      out.push_back(a.Msg->EventType + ":" + std::string(a.Record.at("n").as_string()));
    }
    return out;
  }
  // Close must succeed even where the adapter has already stopped by itself, as after the 401 in
  // the retry test.
  ~Fixture() {
    if (started) {
      EXPECT_TRUE(started->Adapter->Close());
    }
  }
};

// Wraps a JSON array, pasted in as it is, in the console's page envelope. An empty next writes a
// null cursor, which marks the last page.
std::string Page(const std::string& records, const std::string& next = "") {
  return R"({"data":)" + records + R"(,"pagination":{"nextCursor":)" +
         (next.empty() ? "null" : "\"" + next + "\"") + "}}";
}

TEST(SentinelOneConfig, ValidatesThenNormalises) {
  struct Case {
    std::function<void(SentinelOneConfig&)> change;
    std::string want;
  };
  // The start time with +00:00 is refused although it names the same instant as Z: only the Z form
  // is taken. Products are refused while unified alerts are off, even though the list itself could
  // be used.
  const std::vector<Case> cases = {
      {[](SentinelOneConfig& c) { c.Domain.clear(); }, "missing domain"},
      {[](SentinelOneConfig& c) { c.APIKey.clear(); }, "missing api_key"},
      {[](SentinelOneConfig& c) { c.StartTime = "2026-03-10T15:20:00+00:00"; },
       "invalid start_time: "},
      {[](SentinelOneConfig& c) { c.UnifiedAlertsProducts = " EDR "; },
       "unified_alerts_products requires collect_unified_alerts"},
      {[](SentinelOneConfig& c) {
         c.CollectUnifiedAlerts = true;
         c.UnifiedAlertsDelay = -1s;
       },
       "unified_alerts_delay must not be negative"},
      {[](SentinelOneConfig& c) { c.StartTime = "2026-03-10T15:20:00.123456789Z"; }, ""},
  };
  for (const Case& tc : cases) {
    SentinelOneConfig c;
    c.ClientOptions.Identity.Oid = "7e0b2e8c-3f1a-4c55-9a51-2d4f8b1e6a10";
    c.ClientOptions.Identity.InstallationKey = "key";
    c.ClientOptions.Platform = "json";
    c.Domain = "console.example/";
    c.APIKey = kKey;
    tc.change(c);
    base::Expected<void> r = c.Validate();
    const std::string got = r ? "" : r.error().Text().substr(0, tc.want.size());
    EXPECT_EQ(got, tc.want);
  }
  SentinelOneConfig c;
  c.Domain = "console.example//";
  c.SiteIDs = " 1, ,2 ,";
  c.ApplyDefaults();
  EXPECT_EQ(c.Domain, "https://console.example/");
  EXPECT_EQ(c.SiteIDs, "1,2");
  EXPECT_EQ(c.TimeBetweenRequests, 60s);
  EXPECT_EQ(c.AgentsPollInterval, 15min);
  EXPECT_EQ(c.UnifiedAlertsDelay, 5min);
  EXPECT_EQ(c.MaxRetryAttempts, 3);
}

TEST(SentinelOneTime, ConsoleTimeText) {
  // The fraction is written without trailing zeros and left out for a whole second, and 123 ns
  // more do not change the text. Reading takes nine digits back to the same instant, but refuses
  // an offset or an empty string.
  const base::SysTime t = *base::ParseRFC3339("2026-03-10T15:20:01.25Z");
  EXPECT_EQ(FormatConsoleTime(t), "2026-03-10T15:20:01.25Z");
  EXPECT_EQ(FormatConsoleTime(t + 123ns), "2026-03-10T15:20:01.25Z");
  EXPECT_EQ(FormatConsoleTime(*base::ParseRFC3339("2026-03-10T15:20:01Z")), "2026-03-10T15:20:01Z");
  EXPECT_EQ(ParseConsoleTime("2026-03-10T15:20:01.250000000Z"), std::optional(t));
  EXPECT_FALSE(ParseConsoleTime("2026-03-10T15:20:01+00:00"));
  EXPECT_FALSE(ParseConsoleTime(""));
}

TEST(SentinelOnePage, NextCursor) {
  struct Case {
    std::optional<std::string> top;
    std::optional<std::optional<std::string>> pagination;
    std::string want;
  };
  // The top cursor counts only when the pagination one is absent. In the third case an empty
  // pagination cursor beats "top" and ends the paging.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, ""},
      {"top", std::nullopt, "top"},
      {"top", std::optional<std::string>(""), ""},  // present but empty wins
      {"top", std::optional<std::string>("pag"), "pag"},
  };
  for (const Case& tc : cases) {
    PagedData p;
    p.NextCursor = tc.top;
    p.PaginationNextCursor = tc.pagination;
    EXPECT_EQ(p.NextPageCursor(), tc.want);
  }
}

TEST(SentinelOne, NoContentTypesFailsTheConstructor) {
  Fixture f;
  f.answer = [](const Seen&, int) { return JSON(200, "{}"); };
  SentinelOneConfig c = f.Config();
  // Nothing but blanks and commas leaves no feed to run, so construction fails before any request
  // is sent.
  c.URLs = " , ,";
  auto s = f.Make(c);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "no content types specified");
  EXPECT_EQ(f.server.Requests().size(), 0u);
}

// A feed asks from 15 seconds before the start to now, follows the cursor, then asks strictly
// after the newest createdAt it saw, at once while polls ship and after the pause when not.
TEST(SentinelOne, FeedsMoveTheirBoundToTheNewestRecordAndCarryTheScope) {
  Fixture f;
  f.answer = [](const Seen& s, int n) -> Reply {
    if (s.Path != kAlerts) return JSON(200, Page("[]"));
    switch (n) {
      case 1:
        return JSON(200, Page(R"([{"n":"a1","createdAt":"2026-03-10T15:19:58.5Z"}])", "c1"));
      case 2:  // the bound is taken as the vendor wrote it; a nested createdAt counts too
        // 15:19:59.100Z inside a2 is newer than the 15:19:59Z of a3, so it becomes the next bound
        // although a3 comes later in the page. It is sent back with its trailing zeros, not
        // reformatted.
        return JSON(200, Page(R"([{"n":"a2","alertInfo":{"createdAt":"2026-03-10T15:19:59.100Z"}},)"
                              R"({"n":"a3","createdAt":"2026-03-10T15:19:59Z"}])"));
      default:
        return JSON(200, R"({"data":[],"nextCursor":"ignored","pagination":{"nextCursor":""}})");
    }
  };
  SentinelOneConfig c = f.Config();
  c.URLs = "web/api/v2.1/cloud-detection/alerts";  // alone, so that only its waits move the clock
  c.SiteIDs = "s1, s2";
  c.AccountIDs = "acc";
  f.Start(c);
  ASSERT_TRUE(f.RunUntilCalls(kAlerts, 5));
  std::vector<Seen> seen = f.server.To(kAlerts);
  const net::Values scope{{"accountIds", {"acc"}}, {"siteIds", {"s1,s2"}}};
  // Adds the scope parameters that each request must carry. The site ids travel as one value,
  // s1,s2, with the space removed, not as two values.
  auto with = [&](net::Values q) {
    q.insert(scope.begin(), scope.end());
    return q;
  };
  EXPECT_EQ(seen[0].Query, with({{"createdAt__gte", {"2026-03-10T15:19:45Z"}},
                                 {"createdAt__lte", {"2026-03-10T15:20:00Z"}}}));
  // The second page repeats both ends of the window along with the cursor; a window end that moved
  // with the clock would fail here.
  EXPECT_EQ(seen[1].Query, with({{"createdAt__gte", {"2026-03-10T15:19:45Z"}},
                                 {"createdAt__lte", {"2026-03-10T15:20:00Z"}},
                                 {"cursor", {"c1"}}}));
  // The poll shipped: the next follows at once.
  EXPECT_EQ(seen[2].At, seen[1].At);
  EXPECT_EQ(seen[2].Query["createdAt__gt"], std::vector<std::string>{"2026-03-10T15:19:59.100Z"});
  EXPECT_EQ(seen[3].At - seen[2].At, 60s);  // nothing shipped: the pause
  // A poll that found nothing leaves the bound where it was, so a record that turns up late after
  // it can still be read.
  EXPECT_EQ(seen[3].Query["createdAt__gt"], seen[2].Query["createdAt__gt"]);
  std::vector<std::string> shipped = f.Shipped();
  EXPECT_EQ(shipped, (std::vector<std::string>{"alerts:a1", "alerts:a2", "alerts:a3"}));
  EXPECT_EQ(seen[0].Req.Headers.Get("Authorization").value_or(""), std::string("Bearer ") + kKey);
  EXPECT_EQ(f.sink->Shipped()[0]->TimestampMs,
            static_cast<uint64_t>(base::UnixMillis(*base::ParseRFC3339("2026-03-10T15:19:58.5Z"))));
  EXPECT_TRUE(f.log.Errors().empty());
}

// A record whose createdAt cannot be read is reported and shipped with the present time; the
// next poll starts at the end of the window that held it, so it is not shipped again.
TEST(SentinelOne, AnUnreadableCreatedAtShipsOnce) {
  Fixture f;
  f.answer = [](const Seen& s, int) -> Reply {
    if (s.Path != kActivities) return JSON(200, Page("[]"));
    // Plays the console's own filter: the record comes back until the lower bound reaches
    // 15:20:00Z, so an adapter that did not move its bound would ship it again. Comparing as text
    // works because the date and time fields have fixed widths.
    if (s.Query.contains("createdAt__gt") &&
        s.Query.at("createdAt__gt")[0] >= "2026-03-10T15:20:00Z") {
      return JSON(200, Page("[]"));
    }
    return JSON(200, Page(R"([{"n":"odd","createdAt":"2026-03-10T15:19:59+00:00","k":7}])"));
  };
  f.Start(f.Config());
  ASSERT_TRUE(f.RunUntilCalls(kActivities, 3));
  std::vector<Seen> seen = f.server.To(kActivities);
  EXPECT_EQ(seen[1].Query["createdAt__gt"], seen[0].Query["createdAt__lte"]);
  EXPECT_EQ(f.Shipped(), std::vector<std::string>{"activities:odd"});
  std::vector<std::string> errors = f.log.Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0],
            "createdAt not found in event: map[createdAt:2026-03-10T15:19:59+00:00 k:7 n:odd]");
}

// With several member objects holding a createdAt, the first member by key decides, whatever
// order the answer wrote them in.
TEST(SentinelOne, ANestedCreatedAtIsTakenInKeyOrder) {
  Fixture f;
  f.answer = [](const Seen& s, int n) -> Reply {
    if (s.Path != kActivities || n > 1) return JSON(200, Page("[]"));
    // zeta is written first but alpha sorts first, so 15:19:52 must become both the shipped
    // timestamp and the next bound.
    return JSON(200, Page(R"([{"n":"x","zeta":{"createdAt":"2026-03-10T15:19:50Z"},)"
                          R"("alpha":{"createdAt":"2026-03-10T15:19:52Z"}}])"));
  };
  SentinelOneConfig c = f.Config();
  c.URLs = kActivities;
  f.Start(c);
  ASSERT_TRUE(f.RunUntilCalls(kActivities, 2));
  ASSERT_EQ(f.Shipped(), std::vector<std::string>{"activities:x"});
  EXPECT_EQ(f.sink->Shipped()[0]->TimestampMs,
            static_cast<uint64_t>(base::UnixMillis(*base::ParseRFC3339("2026-03-10T15:19:52Z"))));
  EXPECT_EQ(f.server.To(kActivities)[1].Query["createdAt__gt"],
            std::vector<std::string>{"2026-03-10T15:19:52Z"});
}

TEST(SentinelOne, TransientFailuresAreRetriedAndOthersStopTheAdapter) {
  Fixture f;
  std::atomic<bool> refuse{false};
  f.answer = [&](const Seen& s, int n) -> Reply {
    if (s.Path != kThreats) return JSON(200, Page("[]"));
    if (refuse) return JSON(401, std::string(R"({"errors":["bad token )") + kKey + "\"]}");
    // Requests 1 to 3 use up the three attempts, with waits of 5 and 10 seconds, and log one
    // error. After the 60 second pause requests 4 and 5 fail again and 6 succeeds within its
    // attempts, so no second error is logged before refuse is set.
    if (n <= 5) return JSON(503, "busy");
    return JSON(200, Page("[]"));
  };
  SentinelOneConfig c = f.Config();
  c.URLs = kThreats;
  f.Start(c);
  ASSERT_TRUE(f.RunUntilCalls(kThreats, 6));
  std::vector<Seen> seen = f.server.To(kThreats);
  EXPECT_EQ(seen[1].At - seen[0].At, 5s);
  EXPECT_EQ(seen[2].At - seen[1].At, 10s);
  EXPECT_EQ(seen[3].At - seen[2].At, 60s);  // attempts used: the same page after the pause
  EXPECT_EQ(seen[3].Query, seen[0].Query);
  std::vector<std::string> errors = f.log.Errors();
  ASSERT_EQ(errors.size(), 1u);
  const std::string url = f.server.URL(kThreats) + "?" + net::EncodeQuery(seen[0].Query);
  EXPECT_EQ(errors[0], "GetFromAPI(): failed after 3 attempts: unexpected status code 503 for \"" +
                           url + "\": busy");
  EXPECT_EQ(f.log.Warnings()[0],
            "transient error (attempt 1/3), waiting 5s before retry: unexpected status code 503 "
            "for \"" +
                url + "\": busy");
  refuse = true;
  ASSERT_TRUE(pollingtest::RunUntil(
      f.clock, [&] { return f.started->Stopped->IsClosed(); }, 1s, 60s));
  errors = f.log.Errors();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[1].rfind("GetFromAPI(): unexpected status code 401 for ", 0), 0u);
  // The 401 body carries the key, so this shows that text from the console is masked before it is
  // logged.
  EXPECT_EQ(f.log.All().find(kKey), std::string::npos);
}

TEST(SentinelOne, AgentsShipOncePerUpdateAndAnonymousOnesEveryPoll) {
  Fixture f;
  f.answer = [](const Seen& s, int n) -> Reply {
    if (s.Path != kAgents) return JSON(200, Page("[]"));
    // Each poll reads two pages, so requests 1 and 3 come without a cursor and 2 and 4 with one.
    // In the second poll x has the same updatedAt and is left out, anon has no id to remember it
    // by and ships again, and y ships because request 4 gives it a newer updatedAt: five records
    // in all.
    if (!s.Query.contains("cursor")) {
      return JSON(200, Page(R"([{"n":"x","id":"1","updatedAt":"2026-03-10T15:00:00Z"},)"
                            R"({"n":"anon"}])",
                            "p2"));
    }
    const std::string updated = n >= 4 ? "2026-03-10T15:30:00Z" : "2026-03-10T15:00:00Z";
    return JSON(200, Page(R"([{"n":"y","uuid":"u2","updatedAt":")" + updated + R"("}])"));
  };
  SentinelOneConfig c = f.Config();
  c.URLs = "/none";
  c.CollectAgents = true;
  f.Start(c);
  ASSERT_TRUE(f.RunUntilCalls(kAgents, 4));
  std::vector<Seen> seen = f.server.To(kAgents);
  EXPECT_EQ(seen[0].Query, (net::Values{{"isDecommissioned", {"false"}}, {"limit", {"1000"}}}));
  EXPECT_EQ(seen[1].Query["cursor"], std::vector<std::string>{"p2"});
  // The pause runs from the poll's last page; the other feed's waits may move the clock too.
  EXPECT_GE(seen[2].At - seen[1].At, 15min);
  EXPECT_LE(seen[2].At - seen[1].At, 15min + 4s);
  // Request 4 has arrived but its page may not have been shipped yet, so the sink is waited for
  // before the order is compared.
  ASSERT_TRUE(pollingtest::RunUntil(f.clock, [&] { return f.sink->Admitted().size() >= 5; }));
  EXPECT_EQ(f.Shipped(), (std::vector<std::string>{"agents:x", "agents:anon", "agents:y",
                                                   "agents:anon", "agents:y"}));
}

// Unified alerts read windows that end five minutes behind, both ends inclusive and each
// starting a millisecond after the last, page by cursor within one, and treat a GraphQL
// answer without data as worth another attempt.
TEST(SentinelOne, UnifiedAlertsReadContiguousWindowsByCursor) {
  Fixture f;
  std::vector<base::Object> bodies;
  std::mutex mu;
  f.answer = [&](const Seen& s, int n) -> Reply {
    if (s.Path != kGraphQL) return JSON(200, Page("[]"));
    {
      std::lock_guard<std::mutex> lock(mu);
      bodies.push_back(base::ParseJSON(s.Req.Body)->as_object());
    }
    // Request 1 has data as well as errors: u1 ships, the edge without a node is passed over and
    // the message becomes a warning. Request 2 has errors only and is tried again as request 3,
    // which ends the window with u2. Request 4 opens the next window.
    switch (n) {
      case 1:
        return JSON(
            200,
            R"({"data":{"alerts":{"pageInfo":{"hasNextPage":true,"endCursor":"e1"},)"
            R"("edges":[{"cursor":"x","node":{"n":"u1","detectedAt":"2026-03-10T15:14:50+01:00"}},)"
            R"({"cursor":"y"}]}},"errors":[{"message":"partial"}]})");
      case 2:
        return JSON(200, R"({"errors":[{"message":"try later"}]})");
      case 3:
        return JSON(200, R"({"data":{"alerts":{"pageInfo":{"hasNextPage":false},)"
                         R"("edges":[{"node":{"n":"u2","createdAt":"2026-03-10T15:14:55Z"}}]}}})");
      default:
        return JSON(200, R"({"data":{"alerts":{"pageInfo":{"hasNextPage":false},"edges":[]}}})");
    }
  };
  SentinelOneConfig c = f.Config();
  c.URLs = "/none";
  c.CollectUnifiedAlerts = true;
  c.UnifiedAlertsProducts = "EDR,EDR";
  c.AccountIDs = "a1,a2";
  f.Start(c);
  ASSERT_TRUE(f.RunUntilCalls(kGraphQL, 4));
  // Held to the end because the adapter goes on polling, and a push_back could move the bodies
  // being read below.
  std::lock_guard<std::mutex> lock(mu);
  const int64_t end = base::UnixMillis(*base::ParseRFC3339("2026-03-10T15:15:00Z"));
  auto range = [](const base::Object& b) {
    const base::Object& r =
        b.at("variables").at("filters").as_array()[0].at("dateTimeRange").as_object();
    return std::pair(r.at("start").to_number<int64_t>(), r.at("end").to_number<int64_t>());
  };
  // The clock starts at 15:20, so the first window ends five minutes earlier at 15:15:00 and
  // begins 15000 ms before that.
  EXPECT_EQ(range(bodies[0]), std::pair(end - 15000, end));
  EXPECT_FALSE(bodies[0].at("variables").as_object().contains("after"));
  EXPECT_EQ(bodies[1].at("variables").at("after"), "e1");
  EXPECT_EQ(range(bodies[2]), range(bodies[0]));  // retried in the same window
  EXPECT_EQ(range(bodies[3]).first, end + 1);
  EXPECT_EQ(bodies[0].at("operationName"), "GetUnifiedAlerts");
  EXPECT_EQ(base::WriteJSON(bodies[0].at("variables").at("scope")),
            R"({"scopeIds":["a1","a2"],"scopeType":"ACCOUNT"})");
  // EDR,EDR gives a single filter for EDR, as duplicates are dropped.
  EXPECT_EQ(base::WriteJSON(bodies[0].at("variables").at("filters").as_array()[1]),
            R"({"fieldId":"detectionProduct","stringEqual":{"value":"EDR"}})");
  const std::string query(bodies[0].at("query").as_string());
  EXPECT_NE(query.find("$scope: ScopeSelectorInput"), std::string::npos);
  EXPECT_NE(query.find("alerts(first: $first, after: $after, filters: $filters, sort: $sort, "
                       "scope: $scope) {"),
            std::string::npos);
  EXPECT_EQ(f.Shipped(), (std::vector<std::string>{"unified_alerts:u1", "unified_alerts:u2"}));
  std::vector<fakes::Message> shipped = f.sink->Shipped();
  // 15:14:50+01:00 is 14:14:50 in UTC. Here an offset is accepted, unlike in the createdAt of the
  // other feeds.
  EXPECT_EQ(shipped[0]->TimestampMs,
            static_cast<uint64_t>(base::UnixMillis(*base::ParseRFC3339("2026-03-10T14:14:50Z"))));
  std::vector<std::string> w = f.log.Warnings();
  EXPECT_NE(std::find(w.begin(), w.end(), "unified alerts partial result: partial"), w.end());
  EXPECT_TRUE(f.log.Errors().empty());
}

}  // namespace
}  // namespace vrx_sentinelone
