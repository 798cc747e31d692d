/*
 * Runs the Sophos adapter against one scripted server that plays both the token and the events
 * endpoint, with a fake clock and a recording sink. Tests set the reply functions, start the
 * adapter and wait for a number of events requests, then compare queries, request times, tokens
 * and log lines. Most of what is checked is timing: the 30 second poll, the doubling wait after
 * failures, the grace period and the token's renewal. The reply functions and grace must be set
 * before the adapter starts.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>

#include "adapters/security/sophos/sophos.h"
#include "base/clock.h"
#include "base/timefmt.h"
#include "harness.h"
#include "support/fake_client.h"
#include "vendor_server.h"

using namespace std::chrono_literals;
using pollingtest::JSON;
using pollingtest::Reply;
using pollingtest::Seen;

namespace vrx_sophos {
namespace {

constexpr char kSecret[] = "s0phos-cl1ent-secret";
constexpr char kPath[] = "/siem/v1/events";
constexpr char kToken[] = "/api/v2/oauth2/token";

// The two counters are atomic because the test reads them while the server answers. started is
// declared after the server, so it is destroyed first.
struct Fixture {
  base::FakeClock clock{*base::ParseRFC3339("2026-03-10T15:20:00Z")};
  std::shared_ptr<fakes::FakeClient> sink = std::make_shared<fakes::FakeClient>();
  pollingtest::LogLines log;
  std::function<Reply(const Seen&, int n)> events;  // n counts events requests from 1
  std::function<Reply(int n)> token = [](int n) {
    return JSON(200, R"({"access_token":"tok-)" + std::to_string(n) + R"(","expires_in":3600})");
  };
  std::atomic<int> eventCalls{0}, tokenCalls{0};
  pollingtest::VendorServer server{clock, [this](const Seen& s) -> Reply {
                                     if (s.Path == kToken) return token(++tokenCalls);
                                     return events(s, ++eventCalls);
                                   }};
  std::optional<utils::Started> started;
  // Read by Config, which Start calls itself, so a change after Start has no effect.
  base::Duration grace{0};

  SophosConfig Config() {
    SophosConfig c;
    c.ClientOptions.Identity.Oid = "7e0b2e8c-3f1a-4c55-9a51-2d4f8b1e6a10";
    c.ClientOptions.Identity.InstallationKey = "key";
    c.ClientOptions.Platform = "json";
    log.Attach(c.ClientOptions);
    c.ClientID = "client-id";
    c.ClientSecret = kSecret;
    c.TenantID = "tenant-7";
    c.URL = server.URL();
    c.AuthURL = server.URL(kToken);
    c.TransientErrorGracePeriod = grace;
    return c;
  }
  void Start() {
    auto s = NewSophosAdapterWithSink(base::Context(clock), std::make_unique<fakes::FakeView>(sink),
                                      Config());
    ASSERT_TRUE(s) << s.error().Text();
    started = std::move(*s);
  }
  bool RunUntilEvents(int n) {
    return pollingtest::RunUntil(clock, [&] { return eventCalls >= n; });
  }
  std::vector<Seen> Events() { return server.To(kPath); }
  ~Fixture() {
    if (started) {
      EXPECT_TRUE(started->Adapter->Close());
    }
  }
};

// Writes the date form of Retry-After, in GMT and whole seconds. The fraction of t is lost, so a
// wait worked out from it can be up to a second short.
std::string HTTPDate(base::SysTime t) {
  const time_t seconds = base::UnixSeconds(t);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", std::gmtime(&seconds));
  return buf;
}

std::vector<std::string> Names(const std::vector<base::Value>& records) {
  std::vector<std::string> out;
  for (const base::Value& r : records) out.emplace_back(r.at("n").as_string());
  return out;
}

TEST(Sophos, StartsAtFromDateThenFollowsTheCursorAsGivenAndKeepsIt) {
  Fixture f;
  // Answer 1 has no cursor, so request 2 repeats from_date. Answer 2 gives one, which request 3
  // uses; its items 7 and "x" are not objects and are dropped. Answer 3 has no cursor, so request
  // 4 sends the held one again, and answer 4 moves request 5 on to c2.
  f.events = [](const Seen&, int n) -> Reply {
    switch (n) {
      case 1:  // no cursor yet: the next request starts at from_date again
        return JSON(200, R"({"items":[{"n":"e0"}],"has_more":false})");
      case 2:
        return JSON(200, R"({"items":[{"n":"e1"},7,"x",{"n":"e2"}],"next_cursor":"a+b&c#d=%",)"
                         R"("has_more":true})");
      case 3:  // no cursor: the held one stays
        return JSON(200, R"({"items":[{"n":"e3"}]})");
      default:
        return JSON(200, R"({"items":[],"next_cursor":"c2"})");
    }
  };
  const base::SysTime t0 = f.clock.Now();
  f.Start();
  ASSERT_TRUE(f.RunUntilEvents(5));
  std::vector<Seen> ev = f.Events();
  EXPECT_GE(ev[0].At - t0, 30s);
  const std::string from = std::to_string(base::UnixSeconds(ev[0].At) - 30);
  EXPECT_EQ(ev[0].Query, (net::Values{{"from_date", {from}}, {"limit", {"200"}}}));
  // Request 2 comes at least 30 seconds later with the same from_date: the value is fixed once and
  // not worked out anew, or events in between would be missed.
  EXPECT_EQ(ev[1].Query, ev[0].Query);
  // The cursor contains characters with a meaning in a URL, so it arrives whole only if it was
  // escaped when sent.
  EXPECT_EQ(ev[2].Query, (net::Values{{"cursor", {"a+b&c#d=%"}}, {"limit", {"200"}}}));
  EXPECT_EQ(ev[3].Query, ev[2].Query);
  EXPECT_EQ(ev[4].Query["cursor"], std::vector<std::string>{"c2"});
  // Holds after answer 2 as well, so has_more does not shorten the pause.
  for (size_t i = 1; i < ev.size(); ++i) EXPECT_GE(ev[i].At - ev[i - 1].At, 30s);
  for (const Seen& s : ev) {
    EXPECT_EQ(s.Req.Headers.Get("X-Tenant-ID").value_or(""), "tenant-7");
    EXPECT_EQ(s.Req.Headers.Get("Authorization").value_or(""), "Bearer tok-1");
  }
  std::vector<Seen> tok = f.server.To(kToken);
  ASSERT_EQ(tok.size(), 1u);
  EXPECT_EQ(tok[0].Req.Body, std::string("client_id=client-id&client_secret=") + kSecret +
                                 "&grant_type=client_credentials&scope=token");
  EXPECT_EQ(Names(f.sink->Admitted()), (std::vector<std::string>{"e0", "e1", "e2", "e3"}));
  EXPECT_NE(f.log.All().find("response data: map[has_more:false items:[map[n:e0]]]"),
            std::string::npos);
  EXPECT_TRUE(f.log.Errors().empty());
}

// Transient failures wait the poll interval doubled per failure up to 5 minutes, or what
// Retry-After asks up to an hour, and are warnings until the grace period has passed.
TEST(Sophos, TransientFailuresBackOffAndTurnIntoOneErrorAfterTheGracePeriod) {
  Fixture f;
  f.grace = 6min;
  // The first run fails at 0, 60, 180 and 420 seconds, hence the error at 7m0s; its next wait
  // would be 480 and is cut to 300. The second run waits 60, then 3600 in place of the 7200 asked
  // for, hence 1h1m, and then follows the date 90 seconds ahead.
  f.events = [&](const Seen&, int n) -> Reply {
    if (n <= 5) return JSON(503, std::string("busy ") + kSecret);
    if (n == 6) return JSON(429, "{}", {{"Retry-After", "7200"}});
    if (n == 7) {
      const std::string at = HTTPDate(f.clock.Now() + 90s);
      return JSON(429, "{}", {{"Retry-After", at}});
    }
    return JSON(200, R"({"items":[{"n":"ok"}],"next_cursor":"c"})");
  };
  f.Start();
  ASSERT_TRUE(pollingtest::RunUntil(
      f.clock, [&] { return f.eventCalls >= 9; }, 2s, 60s));
  std::vector<Seen> ev = f.Events();
  std::vector<int64_t> gaps;
  for (size_t i = 1; i < ev.size(); ++i) {
    gaps.push_back(
        std::chrono::duration_cast<std::chrono::seconds>(ev[i].At - ev[i - 1].At).count());
  }
  // 60, 120, 240 warned; the fourth comes 7 minutes into the run: an error, and the run
  // begins again at the fifth, whose third failure comes past the grace period again.
  const std::vector<int64_t> want = {60, 120, 240, 300, 60, 3600, 90, 30};
  ASSERT_EQ(gaps.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_NEAR(gaps[i], want[i], 3) << i;
  }
  std::vector<std::string> warnings = f.log.Warnings();
  ASSERT_GE(warnings.size(), 1u);
  EXPECT_EQ(warnings[0],
            "sophos api non-200: 503 Service Unavailable\nRESPONSE: busy [REDACTED] (retrying in "
            "1m0s)");
  std::vector<std::string> errors = f.log.Errors();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].rfind("sophos api failing for 7m0s: sophos api non-200: 503", 0), 0u)
      << errors[0];
  EXPECT_EQ(errors[1].rfind("sophos api failing for 1h1m", 0), 0u) << errors[1];
  EXPECT_EQ(f.log.All().find(kSecret), std::string::npos);
}

TEST(Sophos, A401DropsTheTokenOnceAndIsAnErrorOnAFreshOne) {
  Fixture f;
  // tok-1 has worked once, so its 401 on request 2 may only mean that it ran out: it is dropped
  // and the wait is the transient 60 seconds. tok-2 is refused on first use, which is logged as an
  // error, and request 4 comes after the normal 30 seconds with tok-3.
  f.events = [](const Seen&, int n) -> Reply {
    if (n == 1) return JSON(200, R"({"items":[],"next_cursor":"c"})");
    return JSON(401, "{}");
  };
  f.Start();
  ASSERT_TRUE(f.RunUntilEvents(4));
  std::vector<Seen> ev = f.Events();
  EXPECT_EQ(ev[1].Req.Headers.Get("Authorization").value_or(""), "Bearer tok-1");
  EXPECT_EQ(ev[2].Req.Headers.Get("Authorization").value_or(""), "Bearer tok-2");
  EXPECT_EQ(ev[3].Req.Headers.Get("Authorization").value_or(""), "Bearer tok-3");
  EXPECT_NEAR(std::chrono::duration_cast<std::chrono::seconds>(ev[2].At - ev[1].At).count(), 60,
              2);  // transient: the doubling wait
  EXPECT_NEAR(std::chrono::duration_cast<std::chrono::seconds>(ev[3].At - ev[2].At).count(), 30,
              2);  // permanent: the poll interval
  std::vector<std::string> errors = f.log.Errors();
  ASSERT_GE(errors.size(), 1u);
  EXPECT_EQ(errors[0], "sophos api non-200: 401 Unauthorized\nRESPONSE: {}");
}

// A token is renewed min(L/2, 2 minutes) before its life L ends; without a lifetime L is 10
// minutes.
TEST(Sophos, TheTokenIsRenewedBeforeItsLifeEnds) {
  struct Case {
    std::string expiresIn;
    base::Duration life;
  };
  // 3600 is renewed 120 early, at 3480. A life of 0 counts as none given, so 600 less 120 makes
  // 480. For 100 the half is smaller than two minutes, so renewal falls at 50.
  for (const Case& c : std::vector<Case>{{R"(,"expires_in":3600)", 3480s},
                                         {R"(,"expires_in":0)", 480s},
                                         {"", 480s},
                                         {R"(,"expires_in":100)", 50s}}) {
    SCOPED_TRACE(c.expiresIn);
    Fixture f;
    f.token = [&](int n) {
      return JSON(200, R"({"access_token":"tok-)" + std::to_string(n) + "\"" + c.expiresIn + "}");
    };
    f.events = [](const Seen&, int) { return JSON(200, R"({"items":[],"next_cursor":"c"})"); };
    f.Start();
    auto renewed = [&] {
      for (const Seen& s : f.Events()) {
        if (s.Req.Headers.Get("Authorization").value_or("") == "Bearer tok-2") return true;
      }
      return false;
    };
    ASSERT_TRUE(pollingtest::RunUntil(f.clock, renewed, 10s, 60s));
    const base::SysTime minted = f.server.To(kToken).at(0).At;
    base::SysTime lastOld{}, firstNew{};
    for (const Seen& s : f.Events()) {
      const std::string auth(s.Req.Headers.Get("Authorization").value_or(""));
      if (auth == "Bearer tok-1") lastOld = s.At;
      if (auth == "Bearer tok-2" && firstNew == base::SysTime{}) firstNew = s.At;
    }
    EXPECT_LT(lastOld - minted, c.life);
    EXPECT_GE(firstNew - minted, c.life);
    // Renewal shows only at the next poll, up to 30 seconds after it is due; the rest of the 45 is
    // slack for the clock's steps.
    EXPECT_LT(firstNew - minted, c.life + 45s);
  }
}

TEST(Sophos, AnUnusableURLStopsTheAdapterAndNoneFailsEachPoll) {
  {
    Fixture f;
    f.events = [](const Seen&, int) { return JSON(200, "{}"); };
    SophosConfig c = f.Config();
    // The constructor accepts a host with a space in it; the fault shows when a request is built,
    // and as no later poll could do better the adapter logs one error and stops.
    c.URL = "http://bad host";
    auto s = NewSophosAdapterWithSink(base::Context(f.clock),
                                      std::make_unique<fakes::FakeView>(f.sink), c);
    ASSERT_TRUE(s);
    f.started = std::move(*s);
    ASSERT_TRUE(pollingtest::RunUntil(f.clock, [&] { return f.started->Stopped->IsClosed(); }));
    std::vector<std::string> errors = f.log.Errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("http.NewRequest(): parse ", 0), 0u) << errors[0];
  }
  Fixture f;
  f.events = [](const Seen&, int) { return JSON(200, "{}"); };
  SophosConfig c = f.Config();
  // Validate refuses an empty URL, but the constructor does not. Each poll then fails as a
  // transient error, so two warnings appear and the adapter keeps running.
  c.URL.clear();
  auto s = NewSophosAdapterWithSink(base::Context(f.clock),
                                    std::make_unique<fakes::FakeView>(f.sink), c);
  ASSERT_TRUE(s);
  f.started = std::move(*s);
  ASSERT_TRUE(pollingtest::RunUntil(f.clock, [&] { return f.log.Warnings().size() >= 2; }));
  EXPECT_EQ(f.log.Warnings()[0].rfind("http.Client.Do(): ", 0), 0u) << f.log.Warnings()[0];
  EXPECT_FALSE(f.started->Stopped->IsClosed());
}

TEST(Sophos, ValidateNamesTheFirstMissingKey) {
  Fixture f;
  EXPECT_TRUE(f.Config().Validate());
  struct Case {
    std::function<void(SophosConfig&)> change;
    std::string error;
  };
  for (const Case& k : std::vector<Case>{
           {[](SophosConfig& c) { c.ClientOptions.Platform.clear(); },
            "client_options: missing platform"},
           {[](SophosConfig& c) { c.URL.clear(); }, "missing url"},
           {[](SophosConfig& c) { c.ClientID.clear(); }, "missing client id"},
           {[](SophosConfig& c) { c.ClientSecret.clear(); }, "missing client secret"},
           {[](SophosConfig& c) { c.TenantID.clear(); }, "missing tenant id"},
       }) {
    // A new config for each case, so that one key is missing at a time.
    SophosConfig bad = f.Config();
    k.change(bad);
    base::Expected<void> r = bad.Validate();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), k.error);
  }
}

}  // namespace
}  // namespace vrx_sophos
