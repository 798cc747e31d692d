#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "adapters/saas/harmony/harmony.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "paged_vendor.h"

using namespace std::chrono_literals;
using pollingtest::JSON;
using pollingtest::Reply;
using pollingtest::Seen;

namespace vrx_harmony {
namespace {

constexpr char kKey[] = "hm-acc3ss-k3y-90d1";
constexpr char kQuery[] = "/app/laas-logs-api/api/logs_query";
constexpr char kSearch[] = "/app/hec-api/v1.0/search/query";

HarmonyConfig Base() {
  HarmonyConfig c;
  c.ClientOptions.Identity.Oid = "7e0b2e8c-3f1a-4c55-9a51-2d4f8b1e6a10";
  c.ClientOptions.Identity.InstallationKey = "k";
  c.ClientOptions.Platform = "json";
  c.ClientID = "cid";
  c.AccessKey = kKey;
  return c;
}

base::Value Body(const Seen& s) { return *base::ParseJSON(s.Req.Body); }

// The gateway: the key exchange answers `token` (a fresh token each time unless it is set),
// everything else goes to `api`, which sees the bearer token it was sent. A base of its own, so
// that it outlives the adapter and the server that call it.
struct Script {
  std::function<Reply(const Seen&, const std::string& bearer)> api;
  std::function<Reply(int n)> token = [](int n) {
    return JSON(200, R"({"data":{"token":"tok-)" + std::to_string(n) + R"("}})");
  };
  std::atomic<int> tokens{0};
};

struct Fixture : Script, pollingtest::PagedVendor {
  Fixture() {
    pages = [this](const Seen& s, int) -> Reply {
      if (s.Path == "/auth/external") return token(++tokens);
      std::string bearer(s.Req.Headers.Get("Authorization").value_or(""));
      return api(s, bearer.substr(std::min<size_t>(7, bearer.size())));
    };
  }
  void Start(HarmonyConfig c) {
    log.Attach(c.ClientOptions);
    c.URL = server.URL("//");
    auto s =
        NewHarmonyAdapterWithSink(base::Context(clock), std::make_unique<fakes::FakeView>(sink), c);
    ASSERT_TRUE(s) << s.error().Text();
    started = std::move(*s);
  }
  std::vector<std::string> Shipped() {
    std::vector<std::string> out;
    for (const base::Value& r : sink->Admitted()) out.push_back(base::WriteJSON(r));
    return out;
  }
};

HarmonyConfig Events(std::vector<std::string> services = {"Harmony Endpoint"}) {
  HarmonyConfig c = Base();
  c.Events.Enabled = true;
  c.Events.CloudServices = std::move(services);
  return c;
}

TEST(HarmonyConfig, FillsDefaultsAndRefusesWhatCannotRun) {
  HarmonyConfig c = Events({});
  c.URL = "https://gw.example//";
  c.Events.PageLimit = 5;
  c.Events.Limit = -1;
  c.Entities.Enabled = true;
  c.Entities.Queries = {{.Name = "a", .CursorField = "entityInfo.entityCreated"}, {.Name = "b"}};
  ASSERT_TRUE(c.Validate());
  EXPECT_EQ(c.URL, "https://gw.example");
  EXPECT_EQ(c.Events.CloudServices.size(), 5u);
  EXPECT_EQ(c.Events.PageLimit, 10);
  EXPECT_EQ(c.Events.Limit, 5000);
  EXPECT_EQ(c.Events.ParsedPollInterval, 60s);
  EXPECT_EQ(c.Entities.Queries[0].ParsedLookback, 24h * 15);
  EXPECT_EQ(c.Entities.Queries[1].ParsedLookback, 1h);
  EXPECT_EQ(c.Entities.Queries[1].SaaS,
            (std::vector<std::string>{"office365_emails", "google_mail"}));
  EXPECT_EQ(c.Entities.Queries[1].ParsedPollInterval, 5min);

  struct Case {
    std::function<void(HarmonyConfig&)> change;
    const char* error;
  } cases[] = {
      {[](HarmonyConfig& c) { c.AccessKey.clear(); }, "missing access_key"},
      {[](HarmonyConfig& c) { c.Events.Enabled = false; },
       "at least one source must be enabled (events, entities)"},
      {[](HarmonyConfig& c) { c.Emails.Enabled = true; },
       "the `emails` firehose source has been removed; express it as an `entities` query with "
       "`include_splits: true` (see harmony/README.md for the migration)"},
      {[](HarmonyConfig& c) { c.Events.PollInterval = "soon"; },
       "events: events.poll_interval: time: invalid duration \"soon\""},
      {[](HarmonyConfig& c) {
         c.Entities.Enabled = true;
         c.Entities.Queries = {{.Name = "q"}, {.Name = "q"}};
       },
       "entities: entities.queries: duplicate name \"q\""},
      {[](HarmonyConfig& c) {
         c.Entities.Enabled = true;
         c.Entities.Queries = {{.Name = "q", .SaaS = {"slack"}}};
       },
       "entities: entities.queries[\"q\"].saas \"slack\" is not supported (supported: "
       "[office365_emails google_mail])"},
      {[](HarmonyConfig& c) {
         c.Entities.Enabled = true;
         c.Entities.Queries = {{.Name = "q", .Filter = {{"a", "like", "x"}}}};
       },
       "entities: entities.queries[\"q\"].filter[0]: unsupported op \"like\" (supported: is, "
       "isNot, contains, notContains, startsWith, isEmpty, isNotEmpty, greaterThan, lessThan)"},
      {[](HarmonyConfig& c) {
         c.Entities.Enabled = true;
         c.Entities.Queries = {{.Name = "q", .CursorField = "created"}};
       },
       "entities: entities.queries[\"q\"].cursor_field \"created\" must reference "
       "entityPayload.* or entityInfo.*"},
  };
  for (const Case& k : cases) {
    HarmonyConfig bad = Events();
    k.change(bad);
    auto r = bad.Validate();
    ASSERT_FALSE(r) << k.error;
    EXPECT_EQ(r.error().Text(), k.error);
  }
}

// Submit, two pending answers, Ready, then two pages ending "NULL"; the first page meets a
// refused token and the second a 503.
TEST(HarmonyEvents, AWindowIsSubmittedAwaitedAndReadToItsLastPage) {
  std::atomic<int> status{0}, page1{0}, page2{0};
  Fixture f;
  f.api = [&](const Seen& s, const std::string& bearer) -> Reply {
    if (s.Path == kQuery) return JSON(200, R"({"data":{"taskId":"t/1"}})");
    if (s.Path == std::string(kQuery) + "/t%2F1") {
      return JSON(200, ++status < 3 ? R"({"data":{"state":"Processing"}})"
                                    : R"({"data":{"state":"Ready","pageTokens":["p1","",7]}})");
    }
    const base::Value body = Body(s);
    if (body.at("pageToken") == "p1") {
      if (++page1 == 1) return JSON(401, "{}");
      EXPECT_EQ(bearer, "tok-2");
      return JSON(200, R"({"data":{"records":[{"n":1,"time":"2026-03-10T14:50:00Z"},"junk",
                          {"n":2,"_hv_harmony_source":"mine","eventTime":"2026-03-10T14:55:30.5Z"}],
                          "nextPageToken":"p2"}})");
    }
    if (++page2 == 1) return JSON(503, "busy");
    return JSON(200, R"({"data":{"records":[{"n":3,"timestamp":"not a time"}],
                        "nextPageToken":"NULL"}})");
  };
  f.Start(Events());
  // Small steps of the clock, so that the jittered wait shows within a tenth of a second.
  ASSERT_TRUE(pollingtest::RunUntil(
      f.clock, [&] { return f.sink->Admitted().size() >= 3; }, 100ms))
      << f.log.All();
  EXPECT_EQ(
      f.Shipped(),
      (std::vector<std::string>{
          R"({"_hv_harmony_service":"Harmony Endpoint","_hv_harmony_source":"infinity_events","n":1,"time":"2026-03-10T14:50:00Z"})",
          R"({"_hv_harmony_service":"Harmony Endpoint","_hv_harmony_source":"mine","eventTime":"2026-03-10T14:55:30.5Z","n":2})",
          R"({"_hv_harmony_service":"Harmony Endpoint","_hv_harmony_source":"infinity_events","n":3,"timestamp":"not a time"})"}));
  // The next window starts at the newest record time, written to the second.
  ASSERT_TRUE(pollingtest::RunUntil(f.clock, [&] { return f.server.Count(kQuery) >= 2; }));
  std::vector<Seen> submits = f.server.To(kQuery);
  const base::Value first = Body(submits[0]), second = Body(submits[1]);
  EXPECT_EQ(
      base::WriteJSON(first),
      R"({"cloudService":"Harmony Endpoint","limit":5000,"pageLimit":100,"timeframe":{"endTime":"2026-03-10T15:19:00Z","startTime":"2026-03-10T14:20:00Z"}})");
  EXPECT_EQ(second.at("timeframe").at("startTime"), "2026-03-10T14:55:30Z");
  EXPECT_EQ(submits[0].At, *base::ParseRFC3339("2026-03-10T15:20:00Z"));
  for (const Seen& s : f.server.Requests()) {
    if (s.Path == "/auth/external") {
      EXPECT_EQ(base::WriteJSON(Body(s)),
                std::string(R"({"accessKey":")") + kKey + R"(","clientId":"cid"})");
      continue;
    }
    EXPECT_EQ(s.Req.Headers.Get("Accept"), "application/json");
    EXPECT_EQ(s.Req.Headers.Has("Content-Type"), s.Req.Method == "POST");
  }
  // Status asks follow each other 5 seconds apart; the 503 is asked again about 2 s later.
  std::vector<Seen> st = f.server.To(std::string(kQuery) + "/t%2F1");
  EXPECT_EQ(st[1].At - st[0].At, 5s);
  std::vector<Seen> pages = f.server.To(std::string(kQuery) + "/retrieve");
  ASSERT_GE(pages.size(), 4u);
  EXPECT_GE(pages[3].At - pages[2].At, 1600ms);
  EXPECT_LE(pages[3].At - pages[2].At, 2500ms);
  EXPECT_EQ(submits[1].At - pages[3].At, 60s);  // a poll interval after the window's end
  EXPECT_EQ(f.tokens, 2);
  EXPECT_TRUE(f.log.Errors().empty()) << f.log.All();
}

TEST(HarmonyEvents, ACancelledTaskKeepsItsWindowAndStaleRecordsDoNotHoldItForEver) {
  std::atomic<int> submits{0};
  Fixture f;
  f.api = [&](const Seen& s, const std::string&) -> Reply {
    if (s.Path == kQuery)
      return JSON(200, R"({"data":{"taskId":"t)" + std::to_string(++submits) + R"("}})");
    if (s.Path == std::string(kQuery) + "/t1") {
      return JSON(200, R"({"data":{"state":"Canceled","errors":["quota",{"code":7}]}})");
    }
    if (s.Path.rfind(std::string(kQuery) + "/t", 0) == 0) {
      return JSON(200, R"({"data":{"state":"Ready","pageTokens":["p"]}})");
    }
    // Every record lies at the window's very start.
    const std::string start(
        Body(f.server.To(kQuery).back()).at("timeframe").at("startTime").as_string());
    return JSON(200, R"({"data":{"records":[{"time":")" + start + R"("}]}})");
  };
  f.Start(Events());
  ASSERT_TRUE(pollingtest::RunUntil(f.clock, [&] { return submits >= 4; })) << f.log.All();
  std::vector<std::string> starts, ends;
  for (const Seen& s : f.server.To(kQuery)) {
    starts.emplace_back(Body(s).at("timeframe").at("startTime").as_string());
    ends.emplace_back(Body(s).at("timeframe").at("endTime").as_string());
  }
  EXPECT_EQ(starts[1], starts[0]);  // retained after the cancel
  EXPECT_EQ(ends[1], ends[0]);
  EXPECT_EQ(starts[2], ends[1]);  // nothing newer than the start: on to the end
  EXPECT_EQ(starts[3], ends[2]);
  std::vector<std::string> warnings = f.log.Warnings();
  ASSERT_FALSE(warnings.empty());
  EXPECT_EQ(warnings[0],
            "harmony[events:Harmony Endpoint]: waitForEventsTask: task t1 canceled by server: "
            "quota; {\"code\":7} \u2014 retaining window for retry");
  EXPECT_TRUE(f.log.Errors().empty()) << f.log.All();
}

TEST(HarmonyGateway, RetriesOnlyTransientFailuresWithGrowingWaits) {
  struct Case {
    const char* name;
    std::function<Reply(int n)> answer;  // the n-th submit, from 1
    const char* error;                   // the first error reported, or none
    int submits;                         // in the first poll
  };
  auto ok = JSON(200, R"({"data":{"taskId":"t"}})");
  std::vector<Case> cases = {
      {"four 503", [](int) { return JSON(503, std::string("down ") + kKey); },
       "harmony[events:Harmony Endpoint]: submitEventsQuery: POST {url}/app/laas-logs-api/api/"
       "logs_query: exhausted 4 attempts: POST {url}/app/laas-logs-api/api/logs_query: HTTP 503: "
       "down [REDACTED]",
       4},
      {"400", [](int) { return JSON(400, "bad filter"); },
       "harmony[events:Harmony Endpoint]: submitEventsQuery: POST {url}/app/laas-logs-api/api/"
       "logs_query: HTTP 400: bad filter",
       1},
      {"cut 200 body, then fine",
       [ok](int n) {
         return n == 1 ? Reply{"HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"data\"", true} : ok;
       },
       nullptr, 2},
      {"no task id", [](int) { return JSON(200, R"({"data":{}})"); },
       "harmony[events:Harmony Endpoint]: submitEventsQuery: missing taskId in response: "
       "{\"data\":{}}",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> submits{0};
    Fixture f;
    f.api = [&](const Seen& s, const std::string&) -> Reply {
      if (s.Path == kQuery) return c.answer(++submits);
      return JSON(200, R"({"data":{"state":"Done"}})");
    };
    f.Start(Events());
    const std::string url = f.server.URL();
    if (c.error) {
      ASSERT_TRUE(pollingtest::RunUntil(f.clock, [&] { return !f.log.Errors().empty(); }));
      std::string want = c.error;
      for (size_t at; (at = want.find("{url}")) != std::string::npos;) want.replace(at, 5, url);
      EXPECT_EQ(f.log.Errors()[0], want);
    } else {
      ASSERT_TRUE(pollingtest::RunUntil(
          f.clock, [&] { return f.server.Count(std::string(kQuery) + "/t") >= 1; }));
    }
    std::vector<Seen> sent = f.server.To(kQuery);
    ASSERT_GE(sent.size(), static_cast<size_t>(c.submits));
    const base::Duration bases[] = {2s, 5s, 10s};
    for (int i = 1; i < c.submits; ++i) {
      const base::Duration gap = sent[i].At - sent[i - 1].At;
      EXPECT_GE(gap, bases[i - 1] * 4 / 5 - 1s) << i;
      EXPECT_LE(gap, bases[i - 1] * 6 / 5 + 1s) << i;
    }
    if (c.submits < 4 && sent.size() > static_cast<size_t>(c.submits)) {
      EXPECT_GE(sent[c.submits].At - sent[c.submits - 1].At, 60s);  // the next poll
    }
    EXPECT_EQ(f.log.All().find(kKey), std::string::npos);
  }
}

TEST(HarmonyGateway, TokensLiveAsTheVendorSaysLessAMinute) {
  struct Case {
    const char* name;
    std::string data;
    base::Duration gap;  // between token requests, at a status ask every 5 seconds
  } cases[] = {
      {"expiresIn", R"("expiresIn":120.9)", 60s},
      {"expires", R"("expiresIn":0,"expires":"Tue, 10 Mar 2026 15:23:20 GMT")", 140s},
      {"neither", R"("expires":"tomorrow")", 24min},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.token = [&](int) { return JSON(200, R"({"data":{"token":"t",)" + c.data + "}}"); };
    f.api = [&](const Seen& s, const std::string&) -> Reply {
      if (s.Path == kQuery) return JSON(200, R"({"data":{"taskId":"t"}})");
      return JSON(200, R"({"data":{"state":"Pending"}})");
    };
    f.Start(Events());
    ASSERT_TRUE(pollingtest::RunUntil(
        f.clock, [&] { return f.tokens >= 2; }, 5s, std::chrono::seconds(30)));
    std::vector<Seen> t = f.server.To("/auth/external");
    EXPECT_EQ(t[1].At - t[0].At, c.gap);
  }
}

HarmonyConfig Entities(EntityQuery q) {
  HarmonyConfig c = Base();
  c.Entities.Enabled = true;
  c.Entities.Queries = {std::move(q)};
  return c;
}

std::string Entity(const std::string& id, const std::string& updated, const std::string& seen,
                   const std::string& split = "") {
  return R"({"entityInfo":{"entityId":")" + id + R"(","entityUpdated":")" + updated +
         R"(","entityCreated":"c"},"entityPayload":{"emailSplit":")" + split + R"(","seen.at":")" +
         seen + R"("}})";
}

TEST(HarmonyEntities, AScrolledSearchSkipsSplitsAndRepeatsThenSendsTheAdvancedCursor) {
  std::atomic<int> searches{0};
  Fixture f;
  f.api = [&](const Seen& s, const std::string&) -> Reply {
    EXPECT_EQ(s.Path, kSearch);
    const int n = ++searches;
    if (n == 1) {
      return JSON(200, R"({"responseEnvelope":{"scrollId":"s1"},"responseData":[)" +
                           Entity("a", "u1", "2026-03-10T15:10:00.250Z") + "," +
                           Entity("b", "u1", "2026-03-10T15:19:00Z", "split") + "," +
                           Entity("a", "u1", "2026-03-10T15:10:00.250Z") + "," +
                           Entity("", "u1", "2026-03-10T15:18:00Z") + "]}");
    }
    if (n == 2) {
      return JSON(200, R"({"responseEnvelope":{"scrollId":""},"responseData":[)" +
                           Entity("c", "", "2026-03-10T15:12:30.5Z") + "," +
                           Entity("a", "u2", "not a time") + "]}");
    }
    return JSON(200, R"({"responseEnvelope":{"scrollId":"more"},"responseData":[]})");
  };
  f.Start(Entities({.Name = "mail",
                    .SaaS = {"google_mail"},
                    .Filter = {{"subject", "contains", "invoice"}},
                    .CursorField = "entityPayload.seen.at",
                    .PollInterval = "2m"}));
  ASSERT_TRUE(pollingtest::RunUntil(f.clock, [&] { return searches >= 3; })) << f.log.All();
  std::vector<std::string> ids;
  for (const base::Value& v : f.sink->Admitted()) {
    const base::Object& o = v.as_object();
    EXPECT_EQ(o.at("_hv_harmony_source"), "entities");
    EXPECT_EQ(o.at("_hv_harmony_query"), "mail");
    EXPECT_EQ(o.at("_hv_harmony_saas"), "google_mail");
    ids.emplace_back(o.at("entityInfo").at("entityId").as_string());
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "c", "a"}));
  std::vector<Seen> req = f.server.To(kSearch);
  const base::Value first = Body(req[0]), second = Body(req[1]), third = Body(req[2]);
  EXPECT_EQ(
      base::WriteJSON(first),
      R"({"requestData":{"entityExtendedFilter":[{"saasAttrName":"subject","saasAttrOp":"contains","saasAttrValue":"invoice"},{"saasAttrName":"entityPayload.seen.at","saasAttrOp":"greaterThan","saasAttrValue":"2026-03-10T14:20:00Z"}],"entityFilter":{"saas":"google_mail","startDate":"2026-02-23T15:20:00Z"},"scrollId":""}})");
  EXPECT_EQ(second.at("requestData").at("scrollId"), "s1");
  EXPECT_EQ(third.at("requestData").at("entityExtendedFilter").at(1).at("saasAttrValue"),
            "2026-03-10T15:12:30.5Z");
  EXPECT_EQ(third.at("requestData").at("scrollId"), "");
  EXPECT_EQ(req[2].At - req[1].At, 2min);
  EXPECT_NE(req[0].Req.Headers.Get("x-av-req-id"), req[1].Req.Headers.Get("x-av-req-id"));
  EXPECT_EQ(req[0].Req.Headers.Get("x-av-req-id").value_or("").size(), 36u);
  EXPECT_TRUE(f.log.Errors().empty()) << f.log.All();
}

TEST(HarmonyEntities, ASlidingSearchNamesItsEndAndEntityType) {
  Fixture f;
  f.api = [&](const Seen&, const std::string&) -> Reply {
    return JSON(200, R"({"responseEnvelope":{"scrollId":"x"},"responseData":[]})");
  };
  f.Start(Entities({.Name = "all", .SaaS = {"office365_emails"}}));
  ASSERT_TRUE(f.RunUntilCalls(2));
  const base::Value body = Body(f.server.To(kSearch)[0]);
  EXPECT_EQ(
      base::WriteJSON(body.at("requestData").at("entityFilter")),
      R"({"endDate":"2026-03-10T15:20:00Z","saas":"office365_emails","saasEntity":"office365_emails_email","startDate":"2026-03-10T14:20:00Z"})");
  EXPECT_EQ(f.server.Count(kSearch), 1u);  // an empty first page ends the search
}

}  // namespace
}  // namespace vrx_harmony
