#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "adapters/saas/mimecast/mimecast.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "paged_vendor.h"

using namespace std::chrono_literals;
using pollingtest::JSON;
using pollingtest::Reply;
using pollingtest::Seen;

namespace vrx_mimecast {
namespace {

constexpr char kSecret[] = "mc-s3cret-90d1f2";
constexpr char kAudit[] = "/api/audit/get-audit-events";

struct Fixture : pollingtest::PagedVendor {
  MimecastConfig conf;
  // The audit endpoint's answers; the token endpoint answers with tokens t1, t2, ...
  std::function<Reply(const Seen&, int n)> audit;
  std::atomic<int> tokens{0}, audits{0};

  Fixture() {
    log.Attach(conf.ClientOptions);
    conf.ClientID = "mc-client";
    conf.ClientSecret = kSecret;
    conf.BaseURL = server.URL() + "/";
    pages = [this](const Seen& s, int) {
      if (s.Path == "/oauth/token") {
        return JSON(200, fmt::format(R"({{"access_token":"t{}","expires_in":3600}})", ++tokens));
      }
      return audit(s, ++audits);
    };
  }
  void Start() {
    auto s = NewMimecastAdapterWithSink(base::Context(clock),
                                        std::make_unique<fakes::FakeView>(sink), conf);
    ASSERT_TRUE(s) << s.error().Text();
    started = std::move(*s);
  }
  bool RunUntilAudits(int n) {
    return pollingtest::RunUntil(clock, [&] { return audits >= n; });
  }
  bool RunUntilStopped() {
    return pollingtest::RunUntil(clock, [&] { return started->Stopped->IsClosed(); });
  }
  std::vector<Seen> Audits() { return server.To(kAudit); }
  std::vector<std::string> IDs() {
    std::vector<std::string> out;
    for (const base::Value& r : sink->Admitted()) out.emplace_back(r.at("id").as_string());
    return out;
  }
};

std::string Event(const std::string& id, const std::string& when, const std::string& extra = "") {
  return fmt::format(R"({{"id":"{}","auditType":"Logon","user":"a@example.com","eventTime":"{}",)"
                     R"("eventInfo":"info {}","category":"authentication","extra":"dropped"}})",
                     id, when, extra);
}
Reply Page(const std::vector<std::string>& events, const std::string& next = "",
           const std::string& fail = "[]") {
  std::string data;
  for (const std::string& e : events) data += (data.empty() ? "" : ",") + e;
  return JSON(
      200, fmt::format(R"({{"meta":{{"status":200,"pagination":{{"pageSize":100,"next":"{}"}}}},)"
                       R"("data":[{}],"fail":{}}})",
                       next, data, fail));
}
base::Value Body(const Seen& s) { return *base::ParseJSON(s.Req.Body); }
std::string PageToken(const Seen& s) {
  const base::Value body = Body(s);
  const base::Value* t = body.at("meta").at("pagination").as_object().if_contains("pageToken");
  return t ? std::string(t->as_string()) : "";
}
std::string Start(const Seen& s) {
  return std::string(Body(s).at("data").at(0).at("startDateTime").as_string());
}
std::string Auth(const Seen& s) {
  return std::string(s.Req.Headers.Get("Authorization").value_or(""));
}

TEST(Mimecast, A401OnAPageRenewsTheTokenOnceAndRepeatsThatPage) {
  Fixture f;
  const std::string t = "2026-03-10T15:10:00+0000";
  f.audit = [t](const Seen& s, int n) {
    switch (n) {
      case 1:  // two events without an id, which differ
        return Page({Event("e1", t), Event("", t, "a"), Event("", t, "b")}, "p2");
      case 2:
        return JSON(401, R"({"fail":[{"errors":[{"code":"token_expired"}]}]})");
      case 3:
        return Page({Event("e2", "2026-03-10T15:11:00Z"), Event("e1", t)});
      default:
        return Page({Event("e2", t), Event("e3", t)});
    }
    (void)s;
  };
  const base::SysTime t0 = f.clock.Now();
  f.Start();
  ASSERT_TRUE(f.RunUntilAudits(4));
  ASSERT_TRUE(pollingtest::RunUntil(f.clock, [&] { return f.sink->Admitted().size() >= 5; }));
  EXPECT_EQ(f.IDs(), (std::vector<std::string>{"e1", "", "", "e2", "e3"}));
  // Six text fields, nothing else of the vendor's event.
  const base::Value first = f.sink->Admitted()[0];
  EXPECT_EQ(
      base::WriteJSON(first, base::KeyOrder::kSorted),
      R"({"auditType":"Logon","category":"authentication","eventInfo":"info ","eventTime":")" + t +
          R"(","id":"e1","user":"a@example.com"})");
  std::vector<Seen> a = f.Audits();
  EXPECT_EQ(a[0].Req.Body, fmt::format(R"({{"data":[{{"endDateTime":"{}","startDateTime":"{}"}}],)"
                                       R"("meta":{{"pagination":{{"pageSize":100}}}}}})",
                                       base::FormatRFC3339BasicOffset(t0 + 30s),
                                       base::FormatRFC3339BasicOffset(t0 + 30s - 30min)));
  EXPECT_EQ(Auth(a[0]), "Bearer t1");
  EXPECT_EQ(PageToken(a[1]), "p2");
  EXPECT_EQ(Auth(a[1]), "Bearer t1");
  EXPECT_EQ(PageToken(a[2]), "p2");
  EXPECT_EQ(Auth(a[2]), "Bearer t2");
  EXPECT_EQ(a[2].At, a[1].At);
  // The next window starts from the first one's end, with the same token.
  EXPECT_EQ(a[3].At - a[2].At, 30s);
  EXPECT_EQ(Start(a[3]), base::FormatRFC3339BasicOffset(t0 + 30s - 30min));
  EXPECT_EQ(Auth(a[3]), "Bearer t2");
  EXPECT_EQ(f.server.Count("/oauth/token"), 2u);
  const Seen token = f.server.To("/oauth/token")[0];
  EXPECT_EQ(
      token.Req.Body,
      fmt::format("client_id=mc-client&client_secret={}&grant_type=client_credentials", kSecret));
  EXPECT_EQ(token.Req.Headers.Get("Content-Type").value_or(""),
            "application/x-www-form-urlencoded");
  EXPECT_TRUE(f.log.Errors().empty());
  EXPECT_EQ(f.log.All().find(kSecret), std::string::npos);
}

TEST(Mimecast, RefusedRequestsStopTheAdapterAtOnce) {
  struct Case {
    std::function<Reply(const Seen&, int)> pages;
    std::string error;
  } cases[] = {
      {[](const Seen& s, int) {
         if (s.Path == "/oauth/token") return JSON(200, R"({"access_token":"t","expires_in":30})");
         return JSON(401, "{}");
       },
       "mimecast HTTP status 401 (oauth=false)"},
      {[](const Seen& s, int) {
         if (s.Path == "/oauth/token")
           return JSON(403, std::string(R"({"echo":")") + kSecret + "\"}");
         return Page({});
       },
       "mimecast auth: mimecast HTTP status 403 (oauth=true)"},
      {[](const Seen& s, int) {
         if (s.Path == "/oauth/token") return JSON(200, R"({"access_token":"t"})");
         return Page({Event("e1", "2026-03-10T15:10:00+0000")}, "",
                     R"([{"errors":[{"code":"x","message":"no retryable flag"}]}])");
       },
       "mimecast api returned an incomplete fail[] response"},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.pages = c.pages;
    f.Start();
    ASSERT_TRUE(f.RunUntilStopped()) << c.error;
    EXPECT_EQ(f.log.Errors(), std::vector<std::string>{c.error});
    EXPECT_EQ(f.log.All().find(kSecret), std::string::npos);
  }
}

TEST(Mimecast, BackOffFollowsTheServersHintsAndTheBudgetEndsTheAdapter) {
  Fixture f;
  f.audit = [](const Seen&, int n) {
    switch (n) {
      case 1:
        return JSON(429, "{}", {{"X-RateLimit-Reset", "90000"}});
      case 2:
        return Page({});
      case 3:
        return JSON(500, "{}", {{"X-RateLimit-Remaining", " 0 "}, {"X-RateLimit-Reset", "5000"}});
      case 4:
        return Page({});
      case 5:
      case 6:
      case 7:
      case 8:
      case 9:
        return JSON(503, "");
      default:
        return JSON(502, "", {{"Retry-After", "600"}});
    }
  };
  f.Start();
  ASSERT_TRUE(f.RunUntilStopped());
  std::vector<Seen> a = f.Audits();
  std::vector<base::Duration> gaps;
  for (size_t i = 1; i < a.size(); ++i) gaps.push_back(a[i].At - a[i - 1].At);
  EXPECT_EQ(gaps,
            (std::vector<base::Duration>{90s, 30s, 30s, 30s, 30s, 60s, 120s, 240s, 300s, 600s}));
  // The streak began at the first 503; the last wait was cut to the 30 minutes.
  EXPECT_EQ(f.log.Errors(),
            std::vector<std::string>{"mimecast polling failed continuously for 30m0s: mimecast "
                                     "HTTP status 502 (oauth=false)"});
  std::vector<std::string> w = f.log.Warnings();
  EXPECT_NE(
      std::find(w.begin(), w.end(), "mimecast HTTP status 429 (oauth=false); retrying in 1m30s"),
      w.end());
  EXPECT_NE(
      std::find(w.begin(), w.end(), "mimecast HTTP status 502 (oauth=false); retrying in 10m0s"),
      w.end());
  EXPECT_EQ(f.server.Count("/oauth/token"), 1u);
}

TEST(Mimecast, AWindowCutShortShipsWhatItReadAndIsReadAgain) {
  Fixture f;
  const std::string t = "2026-03-10T15:10:00+0000";
  f.audit = [t](const Seen&, int n) {
    switch (n) {
      case 1:
        return Page(
            {Event("e1", t)}, "",
            R"([{"errors":[{"code":"throttled","message":"slow down","retryable":true}]}])");
      case 2:
        return Page({Event("e1", t)}, "loop");
      case 3:
        return Page({Event("e2", t)}, "loop");
      case 4:
        return JSON(200, R"({"data":[{"id":7}]})");
      default:
        return Page({Event("e1", t), Event("e2", t), Event("e3", t)});
    }
  };
  f.Start();
  ASSERT_TRUE(pollingtest::RunUntil(f.clock, [&] { return f.sink->Admitted().size() >= 3; }));
  EXPECT_EQ(f.IDs(), (std::vector<std::string>{"e1", "e2", "e3"}));
  std::vector<Seen> a = f.Audits();
  ASSERT_GE(a.size(), 5u);
  for (const Seen& s : a) EXPECT_EQ(Start(s), Start(a[0]));
  std::vector<std::string> w = f.log.Warnings();
  const std::vector<std::string> want = {
      "mimecast api reported a failure alongside a 200: throttled: slow down (retryable=true)",
      "mimecast api returned an incomplete fail[] response; retrying in 30s",
      "mimecast pagination token did not advance or cycled; stopping this window early; retrying "
      "in 1m0s"};
  for (const std::string& line : want) {
    EXPECT_NE(std::find(w.begin(), w.end(), line), w.end()) << line;
  }
  EXPECT_NE(f.log.All().find("mimecast api invalid json: "), std::string::npos);
  EXPECT_TRUE(f.log.Errors().empty());
}

TEST(Mimecast, EventsCloseToTheOverlapAreWarnedAbout) {
  Fixture f;
  f.conf.OverlapPeriod = "30m";
  const base::SysTime t0 = f.clock.Now();
  f.audit = [t0](const Seen&, int n) {
    if (n == 2) {
      // Read at t0 + 60s: 25 minutes late, then 20.
      return Page({Event("late", base::FormatRFC3339BasicOffset(t0 + 60s - 25min)),
                   Event("less", base::FormatRFC3339(t0 + 60s - 20min))});
    }
    if (n == 3) return Page({Event("fine", base::FormatRFC3339(t0 + 90s - 20min))});
    return Page({});
  };
  f.Start();
  ASSERT_TRUE(f.RunUntilAudits(4));
  std::vector<std::string> w = f.log.Warnings();
  EXPECT_EQ(w, std::vector<std::string>{
                   "mimecast records are arriving 25m0s after their eventTime, close to the "
                   "30m0s overlap_period; raise overlap_period or events will start being missed "
                   "entirely"});
}

TEST(Mimecast, OverlapPeriodIsDurationTextUpToADay) {
  struct Case {
    std::string text;
    std::optional<base::Duration> want;
    std::string error;
  } cases[] = {
      {"", 30min, ""},
      {"90s", 90s, ""},
      {"1h30m", 90min, ""},
      {"24h", 24h, ""},
      {"25h", std::nullopt, "overlap_period must be at most 24h0m0s, got 25h0m0s"},
      {"0s", std::nullopt, "overlap_period must be positive, got 0s"},
      {"-5m", std::nullopt, "overlap_period must be positive, got -5m0s"},
      {"soon", std::nullopt, "overlap_period: time: invalid duration \"soon\""},
  };
  for (const Case& c : cases) {
    base::Expected<base::Duration> got = ResolveOverlapPeriod(c.text);
    if (c.want) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
  Fixture f;
  f.conf.OverlapPeriod = "25h";
  auto s = NewMimecastAdapterWithSink(base::Context(f.clock),
                                      std::make_unique<fakes::FakeView>(f.sink), f.conf);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "overlap_period must be at most 24h0m0s, got 25h0m0s");
}

}  // namespace
}  // namespace vrx_mimecast
