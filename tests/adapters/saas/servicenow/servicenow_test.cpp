#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "adapters/saas/servicenow/servicenow.h"
#include "base/clock.h"
#include "base/encoding.h"
#include "base/timefmt.h"
#include "paged_vendor.h"

using namespace std::chrono_literals;
using pollingtest::JSON;
using pollingtest::Reply;
using pollingtest::Seen;

namespace vrx_servicenow {
namespace {

constexpr char kPassword[] = "sn-p4ssw0rd-e41c";

std::string Q(const Seen& s, const std::string& key) {
  auto it = s.Query.find(key);
  return it == s.Query.end() ? "" : it->second[0];
}

// The checkpoint a request asks from: "<field>>=<time>^ORDERBY...".
std::string From(const Seen& s) {
  const std::string q = Q(s, "sysparm_query");
  const size_t at = q.find(">=") + 2;
  return q.substr(at, q.find("^ORDERBY", at) - at);
}

// A table as the Table API serves it: the rows at or after the checkpoint, ordered by time and
// id, paged by offset, with a next link while rows remain.
struct Table {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> rows;  // time, id

  void Add(base::SysTime at, const std::string& id) {
    std::lock_guard<std::mutex> lock(mu);
    rows.emplace_back(base::FormatSpacedUTC(at), id);
  }
  Reply Serve(const Seen& s) {
    std::lock_guard<std::mutex> lock(mu);
    const std::string from = From(s);
    std::vector<std::pair<std::string, std::string>> match;
    for (const auto& r : rows) {
      if (r.first >= from) match.push_back(r);
    }
    std::sort(match.begin(), match.end());
    const size_t offset = std::stoul(Q(s, "sysparm_offset")),
                 limit = std::stoul(Q(s, "sysparm_limit"));
    std::string body = R"({"result":[)";
    for (size_t i = offset; i < std::min(match.size(), offset + limit); ++i) {
      body += fmt::format(R"({}{{"sys_id":"{}","sys_created_on":"{}","n":{}}})",
                          i > offset ? "," : "", match[i].second, match[i].first, i);
    }
    std::vector<std::pair<std::string, std::string>> headers;
    std::string link = R"(<http://x/?sysparm_offset=0>;rel="first")";
    if (offset + limit < match.size()) link += R"(,<http://x/?sysparm_offset=n>;rel="next")";
    headers.emplace_back("Link", link);
    return JSON(200, body + "]}", headers);
  }
};

struct Fixture : pollingtest::PagedVendor {
  ServiceNowConfig conf;

  Fixture() {
    log.Attach(conf.ClientOptions);
    conf.ClientOptions.Identity.Oid = "7e0b2e8c-3f1a-4c55-9a51-2d4f8b1e6a10";
    conf.ClientOptions.Identity.InstallationKey = "5b1c0f3e-0000-4000-8000-000000000000";
    conf.ClientOptions.Platform = "json";
    conf.BaseURL = server.URL() + "//";
    conf.Username = "svc-collector";
    conf.Password = kPassword;
  }
  void Start() {
    auto s = NewServiceNowAdapterWithSink(base::Context(clock),
                                          std::make_unique<fakes::FakeView>(sink), conf);
    ASSERT_TRUE(s) << s.error().Text();
    started = std::move(*s);
  }
  std::vector<std::string> IDs() {
    std::vector<std::string> out;
    for (const base::Value& r : sink->Admitted()) out.emplace_back(r.at("sys_id").as_string());
    return out;
  }
  bool ErrorSeen(const std::string& text) {
    return pollingtest::RunUntil(clock, [&] {
      for (const std::string& e : log.Errors()) {
        if (e.find(text) != std::string::npos) return true;
      }
      return false;
    });
  }
};

TEST(ServiceNow, TwoFeedsPageByLinkUnderASmallPageCapAndDeliverEveryRowOnce) {
  Table audit, incidents;  // before the fixture, whose vendor reads them until it goes
  Fixture f;
  const base::SysTime t0 = f.clock.Now();
  for (int i = 0; i < 25; ++i) audit.Add(t0 - 10min + i * 1s, fmt::format("a{:02}", i));
  for (int i = 0; i < 3; ++i) incidents.Add(t0 - 5min + i * 1s, fmt::format("i{}", i));
  f.pages = [&](const Seen& s, int) {
    if (s.Path == "/api/now/v2/table/sys_audit") return audit.Serve(s);
    return incidents.Serve(s);
  };
  f.conf.PageSize = 10;
  f.conf.Feeds = {{.Table = " sys_audit ", .MaxPages = 2},
                  {.Name = "incidents", .Table = "incident", .Query = "active=true"}};
  f.Start();
  ASSERT_TRUE(pollingtest::RunUntil(f.clock, [&] { return f.sink->Admitted().size() >= 28; }));
  // The rest of the capped feed comes with its next poll, a minute later; nothing repeats.
  ASSERT_TRUE(pollingtest::RunUntil(
      f.clock, [&] { return f.server.Count("/api/now/v2/table/sys_audit") >= 5; }));
  std::vector<std::string> ids = f.IDs();
  EXPECT_EQ(ids.size(), 28u);
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 28u);
  for (const auto& m : f.sink->Shipped()) {
    const std::string id(m->JsonPayload.at("sys_id").as_string());
    EXPECT_EQ(m->EventType, id[0] == 'a' ? "sys_audit" : "incidents");
    EXPECT_EQ(base::FromUnixMillis(int64_t(m->TimestampMs)),
              *base::ParseSpacedUTC(m->JsonPayload.at("sys_created_on").as_string()));
  }
  std::vector<Seen> a = f.server.To("/api/now/v2/table/sys_audit");
  EXPECT_EQ(From(a[0]), base::FormatSpacedUTC(t0 - 15min));
  EXPECT_EQ(Q(a[0], "sysparm_query"),
            "sys_created_on>=" + From(a[0]) + "^ORDERBYsys_created_on^ORDERBYsys_id");
  EXPECT_EQ(Q(a[0], "sysparm_offset"), "0");
  EXPECT_EQ(Q(a[1], "sysparm_offset"), "10");
  EXPECT_EQ(Q(a[0], "sysparm_limit"), "10");
  EXPECT_EQ(Q(a[0], "sysparm_display_value"), "false");
  EXPECT_EQ(Q(a[0], "sysparm_exclude_reference_link"), "true");
  EXPECT_EQ(a[0].Req.Headers.Get("Accept").value_or(""), "application/json");
  EXPECT_EQ(a[0].Req.Headers.Get("Authorization").value_or(""),
            "Basic " + base::Base64Encode(std::string("svc-collector:") + kPassword));
  // Capped: the next poll starts at the newest row read, a[19].
  EXPECT_GE(a[2].At - a[1].At, 60s);
  EXPECT_EQ(From(a[2]), base::FormatSpacedUTC(t0 - 10min + 19s));
  EXPECT_EQ(Q(a[2], "sysparm_offset"), "0");
  std::vector<std::string> w = f.log.Warnings();
  EXPECT_NE(std::find(w.begin(), w.end(),
                      "servicenow: feed \"sys_audit\" hit max_pages=2 this poll; the remaining "
                      "records will be collected on the next poll from the advanced checkpoint"),
            w.end());
  std::vector<Seen> inc = f.server.To("/api/now/v2/table/incident");
  EXPECT_EQ(Q(inc[0], "sysparm_query").rfind("active=true^sys_created_on>=", 0), 0u);
  // A complete poll moves to the present of its last request less five minutes.
  EXPECT_EQ(From(inc[1]), base::FormatSpacedUTC(inc[0].At - 5min));
  EXPECT_TRUE(f.log.Errors().empty());
  EXPECT_EQ(f.log.All().find(kPassword), std::string::npos);
}

// Shipping that waits for an hour must not move the checkpoint past rows written meanwhile.
TEST(ServiceNow, TheCheckpointIsTakenBeforeTheLastPageNotAfterShipping) {
  Table audit;
  std::atomic<bool> slow{true};
  Fixture f;
  const base::SysTime t0 = f.clock.Now();
  audit.Add(t0 - 1min, "old");
  f.sink->Outcome = [&](const fakes::Message&, base::Duration) -> std::optional<base::Error> {
    if (slow.exchange(false)) {
      audit.Add(f.clock.Now() + 1min, "written-while-shipping");
      f.clock.Advance(1h);
    }
    return std::nullopt;
  };
  f.pages = [&](const Seen& s, int) { return audit.Serve(s); };
  f.Start();
  ASSERT_TRUE(pollingtest::RunUntil(f.clock, [&] { return f.sink->Admitted().size() >= 2; }));
  EXPECT_EQ(f.IDs(), (std::vector<std::string>{"old", "written-while-shipping"}));
  std::vector<Seen> req = f.server.Requests();
  EXPECT_EQ(From(req[1]), base::FormatSpacedUTC(req[0].At - 5min));
}

TEST(ServiceNow, TransientFailuresAreRetriedWithRetryAfterAndThenGivenUpForThePoll) {
  Table audit;
  Fixture f;
  audit.Add(f.clock.Now() - 1min, "r1");
  f.pages = [&](const Seen& s, int n) {
    if (n == 1) return JSON(503, "busy", {{"Retry-After", " 20 "}});
    if (n <= 4) return JSON(500, "{\"error\":\"boom\"}");
    return audit.Serve(s);
  };
  f.Start();
  ASSERT_TRUE(f.ErrorSeen("failed after 3 attempts"));
  ASSERT_TRUE(pollingtest::RunUntil(f.clock, [&] { return f.sink->Admitted().size() >= 1; }));
  std::vector<Seen> req = f.server.Requests();
  EXPECT_EQ(req[1].At - req[0].At, 20s);  // the instance asked for longer than 5 s
  EXPECT_EQ(req[2].At - req[1].At, 10s);
  EXPECT_EQ(req[3].At - req[2].At, 60s);  // the poll ended; the next comes an interval later
  EXPECT_EQ(req[4].At - req[3].At, 5s);
  EXPECT_EQ(From(req[3]), From(req[0]));  // with the checkpoint unchanged
  std::vector<std::string> w = f.log.Warnings();
  ASSERT_GE(w.size(), 2u);
  EXPECT_EQ(w[0].rfind("servicenow: feed \"sys_audit\" transient error (attempt 1/3), retrying in "
                       "20s: unexpected status code 503 for \"" +
                           f.server.URL() + "/api/now/v2/table/sys_audit?",
                       0),
            0u)
      << w[0];
  EXPECT_NE(w[1].find("(attempt 2/3), retrying in 10s: unexpected status code 500"),
            std::string::npos);
  std::vector<std::string> e = f.log.Errors();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].rfind("servicenow: feed \"sys_audit\" failed after 3 attempts: unexpected status "
                       "code 500 for ",
                       0),
            0u);
  EXPECT_TRUE(e[0].ends_with(": {\"error\":\"boom\"}")) << e[0];
}

TEST(ServiceNow, A401OnOneFeedStopsEveryFeedAndTheAdapter) {
  Table incidents;
  Fixture f;
  incidents.Add(f.clock.Now() - 1min, "i1");
  f.pages = [&](const Seen& s, int) {
    if (s.Path == "/api/now/v2/table/sys_audit") {
      return JSON(401, std::string("{\"error\":\"bad password ") + kPassword + "\"}");
    }
    return incidents.Serve(s);
  };
  f.conf.Feeds = {{.Table = "sys_audit"}, {.Table = "incident"}};
  f.Start();
  ASSERT_TRUE(pollingtest::RunUntil(f.clock, [&] { return f.started->Stopped->IsClosed(); }));
  std::vector<std::string> e = f.log.Errors();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(
      e[0].rfind("servicenow: feed \"sys_audit\" request failed: unexpected status code 401", 0),
      0u);
  EXPECT_EQ(e[1],
            "servicenow: HTTP 401 -- credentials rejected; verify username/password. Stopping the "
            "adapter.");
  EXPECT_EQ(f.server.Count("/api/now/v2/table/sys_audit"), 1u);
  EXPECT_LE(f.server.Count("/api/now/v2/table/incident"), 1u);
  EXPECT_EQ(f.log.All().find(kPassword), std::string::npos);
}

TEST(ServiceNow, RowsThatAreNoObjectsAreCountedAndBodiesOfOtherShapesReported) {
  Fixture f;
  f.pages = [&](const Seen&, int n) {
    switch (n) {
      case 1:
        return JSON(200, R"({"result":[1,{"sys_id":"ok","sys_created_on":"x"},"s",{},null]})");
      case 2:
        return JSON(200, R"({"error":{"message":"no"},"status":"failure"})");
      case 3:
        return JSON(200, R"({"result":{"sys_id":"x"}})");
      default:
        return JSON(200, " \n ");
    }
  };
  f.Start();
  ASSERT_TRUE(f.ErrorSeen("is not an array"));
  EXPECT_EQ(f.IDs(), std::vector<std::string>{"ok"});
  std::vector<std::string> w = f.log.Warnings();
  EXPECT_NE(std::find(w.begin(), w.end(),
                      "servicenow: feed \"sys_audit\" dropped 2 rows that are not JSON objects at "
                      "offset 0"),
            w.end());
  std::vector<std::string> e = f.log.Errors();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0],
            "servicenow: feed \"sys_audit\" response parse error: response object has no "
            "\"result\" key (keys: [error status])");
  // An unreadable timestamp ships the row at the present.
  EXPECT_EQ(f.sink->Shipped()[0]->TimestampMs,
            uint64_t(base::UnixMillis(f.server.Requests()[0].At)));
}

TEST(ServiceNow, ValidateFillsDefaultsAndRefusesBadFeeds) {
  ServiceNowConfig ok;
  ok.ClientOptions.Identity.Oid = "7e0b2e8c-3f1a-4c55-9a51-2d4f8b1e6a10";
  ok.ClientOptions.Identity.InstallationKey = "5b1c0f3e-0000-4000-8000-000000000000";
  ok.ClientOptions.Platform = "json";
  ok.Username = "u";
  ok.Password = "p";
  ok.Instance = " /acme/ ";
  ok.PageSize = 50000;
  {
    ServiceNowConfig c = ok;
    ASSERT_TRUE(c.Validate());
    ASSERT_EQ(c.Feeds.size(), 1u);
    EXPECT_EQ(c.Feeds[0].Name, "sys_audit");
    EXPECT_EQ(c.Feeds[0].TimestampField, "sys_created_on");
    EXPECT_EQ(c.Feeds[0].IDField, "sys_id");
    EXPECT_EQ(c.Feeds[0].MaxPages, 100);
    EXPECT_EQ(c.PageSize, 10000);
    EXPECT_EQ(c.PollInterval, 60s);
    EXPECT_EQ(c.CheckpointLag, 5min);
    EXPECT_EQ(c.MaxRetryAttempts, 3);
  }
  struct Case {
    std::function<void(ServiceNowConfig&)> change;
    std::string want;
  } cases[] = {
      {[](ServiceNowConfig& c) { c.Username.clear(); }, "missing username"},
      {[](ServiceNowConfig& c) { c.Password.clear(); }, "missing password"},
      {[](ServiceNowConfig& c) { c.Instance = "  "; }, "missing instance (or base_url)"},
      {[](ServiceNowConfig& c) {
         c.Feeds = {{.Table = "a"}, {.Name = "x", .Table = " "}};
       },
       "feed 1: missing table"},
      {[](ServiceNowConfig& c) {
         c.Feeds = {{.Table = "a"}, {.Name = " a", .Table = "b"}};
       },
       "feed \"a\": duplicate name"},
      {[](ServiceNowConfig& c) { c.Feeds = {{.Table = "a", .Fields = "sys_created_on, n"}}; },
       "feed \"a\": fields must include timestamp_field (sys_created_on) and id_field (sys_id)"},
  };
  for (const Case& c : cases) {
    ServiceNowConfig conf = ok;
    c.change(conf);
    auto got = conf.Validate();
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().Text(), c.want);
  }
  ServiceNowConfig withFields = ok;
  withFields.Feeds = {{.Table = "a", .Fields = "sys_created_on , sys_id,n"}};
  EXPECT_TRUE(withFields.Validate());
}

}  // namespace
}  // namespace vrx_servicenow
