#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "adapters/saas/proofpoint_tap/proofpoint_tap.h"
#include "base/encoding.h"
#include "base/timefmt.h"
#include "paged_vendor.h"

using namespace std::chrono_literals;
using pollingtest::JSON;
using pollingtest::Reply;
using pollingtest::Seen;

namespace vrx_proofpoint_tap {
namespace {

constexpr char kSecret[] = "pp-s3cret-8817";

struct Fixture : pollingtest::PagedVendor {
  base::SysTime begun = clock.Now();
  ProofpointTapConfig Config() {
    ProofpointTapConfig c;
    log.Attach(c.ClientOptions);
    c.ClientOptions.Identity.Oid = "7e0b2e8c-3f1a-4c55-9a51-2d4f8b1e6a10";
    c.ClientOptions.Identity.InstallationKey = "5b1c0f3e-0000-4000-8000-000000000000";
    c.ClientOptions.Platform = "json";
    c.Principal = "svc-principal";
    c.Secret = kSecret;
    c.URL = server.URL("/v2/siem/all");
    return c;
  }
  void Start(ProofpointTapConfig c) {
    auto s = NewProofpointTapAdapterWithSink(base::Context(clock),
                                             std::make_unique<fakes::FakeView>(sink), c);
    ASSERT_TRUE(s) << s.error().Text();
    started = std::move(*s);
  }
  void Start() { Start(Config()); }
};

// The interval asked for, as its two times.
std::pair<base::SysTime, base::SysTime> Interval(const Seen& s) {
  const std::string v = s.Query.at("interval")[0];
  const size_t slash = v.find('/');
  return {*base::ParseRFC3339(v.substr(0, slash)), *base::ParseRFC3339(v.substr(slash + 1))};
}

std::string At(base::SysTime t) { return base::FormatRFC3339(t); }

TEST(ProofpointTap, TagsTheFourListsAndAsksFromTwoMinutesBeforeTheVendorsEnd) {
  Fixture f;
  const base::SysTime queryEnd = f.begun + 50s;
  f.pages = [queryEnd](const Seen&, int n) {
    if (n == 1) {
      return JSON(200, R"({"queryEndTime":")" + At(queryEnd) + R"(",
        "messagesDelivered":[{"GUID":"m1","size":1},{"GUID":"m2"},{"x":1},{"x":1},{"x":2}],
        "messagesBlocked":[{"GUID":"m2"},{"GUID":"m3"}],
        "clicksPermitted":[{"id":"c1"},{"id":"m1"}],
        "clicksBlocked":[{"id":"c1"},{"id":"c2"}]})");
    }
    // The next interval overlaps the last: what was shipped is not shipped again.
    return JSON(200, R"({"queryEndTime":")" + At(queryEnd + 60s) + R"(",
      "messagesDelivered":[{"GUID":"m1"},{"GUID":"m4"}],"messagesBlocked":null,
      "clicksPermitted":[{"id":"c2"}]})");
  };
  f.Start();
  ASSERT_TRUE(pollingtest::RunUntil(f.clock, [&] { return f.sink->Admitted().size() >= 9; }));
  ASSERT_TRUE(f.RunUntilCalls(2));
  std::vector<std::string> got;
  for (const base::Value& v : f.sink->Admitted()) {
    const base::Object& o = v.as_object();
    std::string key = o.contains("GUID") ? std::string(o.at("GUID").as_string())
                      : o.contains("id") ? std::string(o.at("id").as_string())
                                         : "x" + std::to_string(o.at("x").as_int64());
    got.push_back(key + ":" + std::string(o.at("eventType").as_string()));
  }
  EXPECT_EQ(got, (std::vector<std::string>{
                     "m1:message_delivered", "m2:message_delivered", "x1:message_delivered",
                     "x2:message_delivered", "m3:message_blocked", "c1:click_permitted",
                     "m1:click_permitted", "c2:click_blocked", "m4:message_delivered"}));

  std::vector<Seen> req = f.server.Requests();
  ASSERT_GE(req.size(), 2u);
  EXPECT_EQ(req[0].Query.at("format")[0], "json");
  EXPECT_EQ(req[0].Req.Headers.Get("Accept").value_or(""), "application/json");
  EXPECT_EQ(req[0].Req.Headers.Get("Authorization").value_or(""),
            "Basic " + base::Base64Encode(std::string("svc-principal:") + kSecret));
  EXPECT_EQ(req[0].At - f.begun, 60s);
  EXPECT_EQ(Interval(req[0]), std::make_pair(f.begun - 2min, f.begun + 60s));
  EXPECT_EQ(Interval(req[1]).first, queryEnd - 2min);
  EXPECT_EQ(Interval(req[1]).second, req[1].At);
  EXPECT_TRUE(f.log.Errors().empty());
}

TEST(ProofpointTap, AFailedPollIsReportedAndTheNextAsksFromTheSameStart) {
  struct Case {
    const char* name;
    Reply reply;
    const char* error;
  };
  const Case cases[] = {
      {"refused", JSON(401, "bad credentials " + std::string(kSecret)),
       "proofpoint tap api non-200: 401 Unauthorized\nRESPONSE: bad credentials [REDACTED]"},
      {"not json", JSON(200, "[1,2]"), "proofpoint tap api invalid json: "},
      {"wrong shape", JSON(200, R"({"clicksBlocked":[1]})"), "proofpoint tap api invalid json: "},
      {"bad end", JSON(200, R"({"queryEndTime":"soon"})"), "proofpoint tap api invalid json: "},
      {"cut",
       {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 400\r\n\r\n{\"me",
        true},
       "read body error: "},
      {"reset", {"", true}, "http.Client.Do(): "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.pages = [&](const Seen&, int n) {
      return n == 1 ? c.reply : JSON(200, R"({"messagesDelivered":[{"GUID":"m1"}]})");
    };
    f.Start();
    ASSERT_TRUE(pollingtest::RunUntil(f.clock, [&] { return f.sink->Admitted().size() == 1; }));
    std::vector<std::string> errors = f.log.Errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind(c.error, 0), 0u) << errors[0];
    std::vector<Seen> req = f.server.Requests();
    ASSERT_GE(req.size(), 2u);
    EXPECT_EQ(Interval(req[1]).first, f.begun - 2min);
    EXPECT_EQ(req[1].At - req[0].At, 60s);
    EXPECT_EQ(f.log.All().find(kSecret), std::string::npos);
  }
}

TEST(ProofpointTap, WithoutTheVendorsEndTheIntervalAskedForIsTheOneRead) {
  Fixture f;
  f.pages = [](const Seen&, int) { return JSON(200, R"({"messagesDelivered":[]})"); };
  f.Start();
  ASSERT_TRUE(f.RunUntilCalls(2));
  std::vector<Seen> req = f.server.Requests();
  EXPECT_EQ(Interval(req[1]).first, Interval(req[0]).second - 2min);
}

TEST(ProofpointTap, APositionFarBehindCatchesUpFiftyNineMinutesAPoll) {
  Fixture f;
  f.pages = [&](const Seen&, int n) {
    // The vendor's first answer ends three hours back; later ones end where they were asked to.
    const base::SysTime end = n == 1 ? f.begun - 3h : Interval(f.server.Requests().back()).second;
    return JSON(200, R"({"queryEndTime":")" + At(end) + R"("})");
  };
  f.Start();
  ASSERT_TRUE(f.RunUntilCalls(4));
  std::vector<Seen> req = f.server.Requests();
  for (int i = 1; i <= 3; ++i) {
    auto [start, end] = Interval(req[i]);
    EXPECT_EQ(end - start, 59min) << i;
  }
  EXPECT_EQ(Interval(req[1]).first, f.begun - 3h - 2min);
  EXPECT_EQ(Interval(req[2]).first, Interval(req[1]).second - 2min);
}

TEST(ProofpointTap, AnUnusableURLIsReportedAndStopsTheAdapter) {
  for (const char* url : {"ftp://127.0.0.1/siem", "http://", "not a url"}) {
    SCOPED_TRACE(url);
    Fixture f;
    ProofpointTapConfig c = f.Config();
    c.URL = url;
    f.Start(c);
    ASSERT_TRUE(pollingtest::RunUntil(f.clock, [&] { return f.started->Stopped->IsClosed(); }));
    EXPECT_EQ(f.log.Errors().size(), 1u);
    EXPECT_EQ(f.calls, 0);
  }
}

TEST(ProofpointTap, TheConstructorRefusesAnIncompleteConfiguration) {
  struct Case {
    void (*spoil)(ProofpointTapConfig&);
    const char* error;
  };
  const Case cases[] = {
      {[](ProofpointTapConfig& c) { c.ClientOptions.Identity.Oid.clear(); },
       "client_options: missing oid"},
      {[](ProofpointTapConfig& c) { c.Principal.clear(); }, "missing principal"},
      {[](ProofpointTapConfig& c) { c.Secret.clear(); }, "missing secret"},
  };
  for (const Case& k : cases) {
    Fixture f;
    ProofpointTapConfig c = f.Config();
    k.spoil(c);
    auto s = NewProofpointTapAdapterWithSink(base::Context(f.clock),
                                             std::make_unique<fakes::FakeView>(f.sink), c);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), k.error);
  }
}

TEST(ProofpointTap, CloseDuringAHungRequestReturnsPromptly) {
  pollingtest::Gate gate;
  Fixture f;
  f.pages = [&](const Seen&, int) {
    gate.Wait();
    return JSON(200, "{}");
  };
  f.Start();
  ASSERT_TRUE(f.RunUntilCalls(1));
  EXPECT_TRUE(pollingtest::ClosesPromptly(*f.started->Adapter, gate));
  EXPECT_TRUE(f.log.Errors().empty());
}

}  // namespace
}  // namespace vrx_proofpoint_tap
