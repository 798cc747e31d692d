// The collector against a Graph stand-in on loopback, on a fake clock: items of three streams
// each shipped once per stream, the settle lane picking up a late item, the request pacing, a
// refused stream held alone and a throttled tenant holding all, the settle scan past the
// 72-hour floor, the live history under pressure, splits, repeated links, the secret and Close.
#include <gtest/gtest.h>

#include <map>

#include "adapters/identity/entraid/entraid_adapter.h"
#include "graph_standin.h"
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

constexpr int64_t kSec = 1'000'000'000;
const std::string kRisk = "/v1.0/identityProtection/riskDetections";
const std::string kSignIns = "/v1.0/auditLogs/signIns";
const std::string kAudits = "/v1.0/auditLogs/directoryAudits";
const std::string kSecret = "entra-Cl1ent~s3cret.value";

struct Heard {
  std::mutex mu;
  std::vector<std::string> debug, warnings;
  std::vector<std::string> errors;
  vrxclient::ClientOptions Options() {
    vrxclient::ClientOptions o;
    o.DebugLog = [this](const std::string& s) { add(debug, s); };
    o.OnWarning = [this](const std::string& s) { add(warnings, s); };
    o.OnError = [this](const base::Error& e) { add(errors, e.Text()); };
    return o;
  }
  void add(std::vector<std::string>& v, const std::string& s) {
    std::lock_guard lk(mu);
    v.push_back(s);
  }
  std::vector<std::string> Errors() {
    std::lock_guard lk(mu);
    return errors;
  }
  size_t Count(const std::string& line) {
    std::lock_guard lk(mu);
    return std::count(debug.begin(), debug.end(), line);
  }
  std::string All() {
    std::lock_guard lk(mu);
    std::string out;
    for (auto* v : {&debug, &warnings, &errors}) {
      for (const std::string& s : *v) out += s + "\n";
    }
    return out;
  }
};

int64_t nanos(base::SysTime t) { return t.time_since_epoch().count(); }

struct Fixture {
  base::FakeClock clock;
  base::Context ctx{clock};
  std::shared_ptr<FakeClient> sink = std::make_shared<FakeClient>();
  Heard heard;
  GraphStandIn graph{clock};
  ClockDriver driver{clock, graph};
  utils::Started started;
  const int64_t S = nanos(clock.Now());  // the collector's start instant

  EntraIDConfig Config(const std::string& streams) {
    EntraIDConfig c;
    c.ClientOptions = heard.Options();
    c.TenantID = "contoso";
    c.ClientID = "app-id";
    c.ClientSecret = kSecret;
    c.Streams = streams;
    c.LoginEndpoint = graph.Base();
    c.GraphEndpoint = graph.Base();
    return c;
  }
  void Start(EntraIDConfig c, Runtime rt = {}, std::unique_ptr<utils::TrackedSink> s = nullptr) {
    if (!s) s = std::make_unique<FakeView>(sink);
    auto made = EntraIDAdapter::New(ctx, std::move(c), std::move(s), std::move(rt));
    ASSERT_TRUE(made.has_value()) << made.error().Text();
    started = std::move(*made);
  }
  EntraIDAdapter& Adapter() { return static_cast<EntraIDAdapter&>(*started.Adapter); }
  // (collection, id) of every record shipped, with how often.
  std::map<std::pair<std::string, std::string>, int> Shipped() {
    std::map<std::pair<std::string, std::string>, int> out;
    for (const base::Value& v : sink->Admitted()) {
      const base::Object& o = v.get_object();
      ++out[{std::string(o.at("collection").get_string()), std::string(o.at("id").get_string())}];
    }
    return out;
  }
  bool WaitShipped(size_t n) {
    return ClockDriver::Until([&] { return sink->Admitted().size() >= n; });
  }
  // Runs the clock until the fake time has moved d further.
  bool RunFor(base::Duration d) {
    const base::SysTime until = clock.Now() + d;
    return ClockDriver::Until([&] { return clock.Now() >= until; });
  }
  ~Fixture() {
    driver.Stop();
    if (started.Adapter) (void)started.Adapter->Close();
  }
};

TEST(EntraID, ThreeStreamsShipEachItemOncePerStreamAndSettleFindsALateOne) {
  Fixture f;
  f.graph.SetPageSize(2);
  const int64_t S = f.S;
  for (auto [path, id, at] : std::vector<std::tuple<std::string, std::string, int>>{
           {kRisk, "r1", 5}, {kRisk, "r2", 6}, {kRisk, "r3", 7}, {kRisk, "shared", 8},
           {kSignIns, "s1", 10}, {kSignIns, "shared", 11},
           {kAudits, "a1", 12}, {kAudits, "a2", 13}, {kAudits, "a3", 14}}) {
    f.graph.Add({path, id, S + at * kSec});
  }
  f.Start(f.Config("risk_detections,sign_ins,audit_logs"));
  f.driver.Run(250ms);
  ASSERT_TRUE(f.WaitShipped(9));
  // Once the first risk window is proven, an item turns up inside it.
  ASSERT_TRUE(ClockDriver::Until([&] {
    for (const Seen& s : f.graph.Gets()) {
      if (s.Path == kRisk && s.From >= S + 30 * kSec) return true;
    }
    return false;
  }));
  f.graph.Add({kRisk, "late", S + 20 * kSec});
  ASSERT_TRUE(f.WaitShipped(10));
  ASSERT_TRUE(f.RunFor(2min));  // more settle and live reads: nothing twice
  f.driver.Stop();

  std::map<std::pair<std::string, std::string>, int> want;
  for (auto [path, id] : std::vector<std::pair<std::string, std::string>>{
           {kRisk, "r1"}, {kRisk, "r2"}, {kRisk, "r3"}, {kRisk, "shared"}, {kRisk, "late"},
           {kSignIns, "s1"}, {kSignIns, "shared"},
           {kAudits, "a1"}, {kAudits, "a2"}, {kAudits, "a3"}}) {
    want[{path, id}] = 1;
  }
  EXPECT_EQ(f.Shipped(), want);

  // The late item came through the settle lane: a read from the start to the live position,
  // longer than a live window.
  const auto reqs = f.graph.Requests();
  bool lateBySettle = false;
  for (const Seen& s : reqs) {
    if (std::find(s.IDs.begin(), s.IDs.end(), "late") == s.IDs.end()) continue;
    lateBySettle = s.From == S && s.To - s.From > 30 * kSec;
  }
  EXPECT_TRUE(lateBySettle);

  // A token before every page, paced: 2.5 s between live-budget requests, 24 in any minute.
  std::vector<base::SysTime> gets;
  for (size_t i = 0; i < reqs.size(); ++i) {
    if (reqs[i].Method != "GET") continue;
    ASSERT_GT(i, 0u);
    EXPECT_EQ(reqs[i - 1].Method, "POST");
    EXPECT_EQ(reqs[i].Authorization.rfind("Bearer tok-", 0), 0u);
    gets.push_back(reqs[i].At);
  }
  ASSERT_GT(gets.size(), 20u);
  for (size_t i = 1; i < gets.size(); ++i) EXPECT_GE(gets[i] - gets[i - 1], 2500ms);
  for (size_t i = 24; i < gets.size(); ++i) EXPECT_GE(gets[i] - gets[i - 24], 60s);
  EXPECT_TRUE(f.heard.Errors().empty());
  EXPECT_TRUE(f.started.Adapter->Close());
  EXPECT_EQ(f.sink->Calls(), (std::vector<std::string>{"begin drain", "drain 5", "close"}));
}

}  // namespace
}  // namespace vrx_entraid
