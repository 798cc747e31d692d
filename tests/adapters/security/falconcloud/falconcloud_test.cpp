/*
 * Runs the Falcon adapter against two vendor servers and two event feeds, all local, with a fake
 * clock driving the session refreshes. The adapter gets a token from the discovery server, follows
 * the region in its answer to the api server, lists the streams there and reads both feeds into a
 * fake sink. Tests change the region, the listing or the start options before starting, then check
 * the requests, the admitted records and the errors logged.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "adapters/security/falconcloud/falconcloud.h"
#include "base/clock.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "feed_server.h"
#include "harness.h"
#include "support/fake_client.h"
#include "vendor_server.h"

using namespace std::chrono_literals;
using pollingtest::JSON;
using pollingtest::Reply;
using pollingtest::Seen;

namespace vrx_falconcloud {
namespace {

constexpr char kSecret[] = "falc0n-client-s3cret";

// ProcessId is 2^53 + 1, the first whole number a double cannot hold: a path through floating
// point would turn it into 9007199254740992. Doubled braces are literal ones in the format string.
std::string Event(const std::string& n, uint64_t createdMs) {
  return fmt::format(R"({{"metadata":{{"offset":1,"eventCreationTime":{}}},)"
                     R"("event":{{"ProcessId":9007199254740993,"DetectName":"{}"}}}})",
                     createdMs, n);
}

struct Fixture {
  base::FakeClock clock{*base::ParseRFC3339("2026-03-10T10:00:00Z")};
  std::shared_ptr<fakes::FakeClient> sink = std::make_shared<fakes::FakeClient>();
  pollingtest::LogLines log;
  std::string region = "US-2";
  std::function<Reply(const Seen&)> listing;
  // The first token request lands here, and the region header of the answer picks the endpoint
  // used afterwards: "US-2" is matched as "us2", which Config maps to the api server.
  pollingtest::VendorServer discovery{
      clock, [this](const Seen& s) -> Reply {
        if (s.Path != "/oauth2/token") return JSON(404, "{}");
        return JSON(201, R"({"access_token":"discovery-tok"})", {{"X-CS-Region", region}});
      }};
  pollingtest::VendorServer api{clock, [this](const Seen& s) -> Reply {
                                  if (s.Path == "/oauth2/token") {
                                    return JSON(201,
                                                R"({"access_token":"api-tok","expires_in":1799})");
                                  }
                                  if (s.Path == "/oauth2/revoke")
                                    return JSON(200, R"({"errors":[]})");
                                  if (s.Path == "/sensors/entities/datafeed/v2") return listing(s);
                                  return JSON(200, "{}");
                                }};
  falcontest::FeedServer feed1, feed2;
  std::optional<utils::Started> started;
  std::string notBefore;

  Fixture() {
    listing = [this](const Seen&) {
      auto stream = [](const falcontest::FeedServer& f, int partition) {
        // The refresh URL names a host the test does not serve, yet the refreshes arrive at the
        // api server. So just the partition at the end of the path, 3 or 7, is taken from it.
        return fmt::format(
            R"({{"dataFeedURL":"{}","refreshActiveSessionInterval":1800,)"
            R"("refreshActiveSessionURL":"https://x/sensors/entities/datafeed-actions/v1/{}/",)"
            R"("sessionToken":{{"token":"sess-{}","expiration":"2026-03-10T10:30:00Z"}}}})",
            f.URL("/feed?p=" + std::to_string(partition)), partition, partition);
      };
      return JSON(200, R"({"resources":[)" + stream(feed1, 3) + "," + stream(feed2, 7) +
                           R"(],"errors":[]})");
    };
  }
  FalconCloudConfig Config() {
    FalconCloudConfig c;
    c.ClientOptions.Identity.Oid = "7e0b2e8c-3f1a-4c55-9a51-2d4f8b1e6a10";
    c.ClientOptions.Identity.InstallationKey = "key";
    c.ClientOptions.Platform = "json";
    log.Attach(c.ClientOptions);
    c.ClientID = "client-1";
    c.ClientSecret = kSecret;
    c.NotBefore = notBefore;
    c.APIEndpoints = Endpoints{
        "http", discovery.HostPort(), {{"us1", discovery.HostPort()}, {"us2", api.HostPort()}}};
    return c;
  }
  void Start() {
    auto s = NewFalconCloudAdapterWithSink(base::Context(clock),
                                           std::make_unique<fakes::FakeView>(sink), Config());
    ASSERT_TRUE(s) << s.error().Text();
    started = std::move(*s);
  }
  bool RunUntil(std::function<bool()> pred, base::Duration step = 1s) {
    return pollingtest::RunUntil(clock, pred, step, 30s);
  }
  ~Fixture() {
    // Both feeds end before the adapter is closed, so no reader is left waiting on an open feed.
    // The result of Close is ignored, as the adapter may have stopped by itself.
    feed1.End();
    feed2.End();
    if (started) {
      (void)started->Adapter->Close();
    }
  }
};

TEST(FalconCloud, DiscoversTheCloudReadsBothStreamsAndEndsWithEither) {
  Fixture f;
  f.notBefore = "2026-03-10T10:00:00Z";
  // This equals notBefore, so "one" tests that the limit itself is admitted, while "early", 1 ms
  // before it, must be left out.
  const uint64_t at = 1773136800000;  // 10:00:00.000
  f.Start();
  ASSERT_TRUE(
      f.RunUntil([&] { return f.feed1.Requests().size() == 1 && f.feed2.Requests().size() == 1; }));
  // The write stops 30 characters into "one" and the next one completes it. Neither "one" nor
  // "two" is followed by a newline, so an object has to be delivered at its closing brace.
  f.feed1.Write(Event("early", at - 1) + "\n" + Event("one", at).substr(0, 30));
  f.feed1.Write(Event("one", at).substr(30));
  f.feed2.Write(Event("two", at + 5));
  ASSERT_TRUE(f.RunUntil([&] { return f.sink->Admitted().size() >= 2; }));

  // Sessions are refreshed per partition, 1620 s in.
  ASSERT_TRUE(f.RunUntil(
      [&] {
        // 1620 s is nine tenths of the 1800 s interval in the listing. Waiting for both partitions
        // shows that each stream has a refresh of its own.
        return f.api.To("/sensors/entities/datafeed-actions/v1/3").size() == 1 &&
               f.api.To("/sensors/entities/datafeed-actions/v1/7").size() == 1;
      },
      20s));
  f.feed2.End();  // one stream ends: the other is closed and the adapter stops
  ASSERT_TRUE(f.RunUntil([&] { return f.started->Stopped->IsClosed(); }));
  EXPECT_TRUE(f.started->Adapter->Close());

  std::vector<std::string> names;
  for (const base::Value& r : f.sink->Admitted()) {
    names.emplace_back(r.at("event").at("DetectName").as_string());
    EXPECT_EQ(r.at("event").at("ProcessId").as_uint64(), 9007199254740993u);
    EXPECT_EQ(r.at("RawMessage").at("event").at("ProcessId").to_number<uint64_t>(),
              9007199254740993u);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"one", "two"}));

  std::vector<Seen> token = f.discovery.To("/oauth2/token");
  ASSERT_EQ(token.size(), 1u);
  EXPECT_EQ(token[0].Req.Body, std::string("client_id=client-1&client_secret=") + kSecret);
  std::vector<Seen> renewed = f.api.To("/oauth2/token");
  // No exact count here: the token lasts 1799 s and the clock has run for more than 1620 s, so a
  // second request may have been made.
  ASSERT_FALSE(renewed.empty());
  EXPECT_EQ(renewed[0].Req.Body, std::string("client_id=client-1&client_secret=") + kSecret +
                                     "&grant_type=client_credentials");
  std::vector<Seen> revoke = f.api.To("/oauth2/revoke");
  ASSERT_EQ(revoke.size(), 1u);
  // The discovery token is given up at the api server, and the listing below uses the token issued
  // there.
  EXPECT_EQ(revoke[0].Req.Body, "token=discovery-tok");
  EXPECT_EQ(revoke[0].Req.Headers.Get("Authorization").value_or(""),
            "Basic " + base::Base64Encode(std::string("client-1:") + kSecret));
  std::vector<Seen> list = f.api.To("/sensors/entities/datafeed/v2");
  ASSERT_EQ(list.size(), 1u);
  const std::string app = list[0].Query.at("appId")[0];
  // The nine letters of "hvadapter" and eight more characters; the refreshes must repeat the same
  // value.
  EXPECT_EQ(app.size(), 17u);
  EXPECT_EQ(app.rfind("hvadapter", 0), 0u);
  EXPECT_EQ(list[0].Query.at("format")[0], "json");
  EXPECT_EQ(list[0].Req.Headers.Get("Authorization").value_or(""), "Bearer api-tok");
  for (int p : {3, 7}) {
    Seen r = f.api.To("/sensors/entities/datafeed-actions/v1/" + std::to_string(p)).at(0);
    EXPECT_EQ(r.Req.Method, "POST");
    EXPECT_EQ(r.Query.at("appId")[0], app);
    EXPECT_EQ(r.Query.at("action_name")[0], "refresh_active_stream_session");
  }
  EXPECT_EQ(f.feed1.Requests()[0].Headers.Get("Authorization").value_or(""), "Token sess-3");
  EXPECT_EQ(f.log.All().find(kSecret), std::string::npos);
  std::vector<std::string> errors = f.log.Errors();
  // Two streams came to an end, but the second was closed because of the first, so one error is
  // logged.
  ASSERT_EQ(errors.size(), 1u) << f.log.All();
  EXPECT_EQ(errors[0], "stream error: streaming connection closed");
}

TEST(FalconCloud, StartFailuresAreReportedAndStopTheAdapter) {
  struct Case {
    std::function<void(Fixture&)> set;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {[](Fixture& f) { f.region = "ap-1"; },
            "newFalconEventStreams(): could not validate Falcon cloud region 'ap-1' during "
            "autodiscover: unrecognized CrowdStrike Falcon Cloud: ap1"},
           {[](Fixture& f) {
              f.listing = [](const Seen&) { return JSON(200, R"({"resources":[]})"); };
            },
            "No available stream was found for AppID="},
           {[](Fixture& f) {
              // The messages are joined with nothing between them, and an error without a message
              // gets a placeholder.
              f.listing = [](const Seen&) {
                return JSON(200, R"({"errors":[{"id":"x1","message":"bad"},{"id":"x2"}]})");
              };
            },
            "falconAPIError(): API Error x1: badAPI Error x2: (no message)"},
           {[](Fixture& f) {
              f.listing = [&f](const Seen&) {
                return JSON(200,
                            R"({"resources":[{"dataFeedURL":")" + f.feed1.URL("/f?a=1") +
                                R"(","refreshActiveSessionInterval":1800,"sessionToken":)"
                                R"({"token":"t"},"refreshActiveSessionURL":"https://x/v1/-1"}]})");
              };
            },
            "falcon.NewStream(): invalid stream refresh partition"},
       }) {
    Fixture f;
    c.set(f);
    f.Start();
    // Start has already succeeded by now: these failures show up later, through Stopped and the
    // log.
    ASSERT_TRUE(f.RunUntil([&] { return f.started->Stopped->IsClosed(); })) << c.error;
    std::vector<std::string> errors = f.log.Errors();
    ASSERT_EQ(errors.size(), 1u) << f.log.All();
    // Compares the beginning only, because the application ID that follows "AppID=" differs from
    // run to run.
    EXPECT_EQ(errors[0].rfind(c.error, 0), 0u) << errors[0];
  }
}

TEST(FalconCloud, AnOffsetOpensThereAndSkipsNothing) {
  Fixture f;
  FalconCloudConfig c = f.Config();
  c.IsUsingOffset = true;
  c.Offset = 99;
  c.NotBefore = "2030-01-01T00:00:00Z";
  auto s = NewFalconCloudAdapterWithSink(base::Context(f.clock),
                                         std::make_unique<fakes::FakeView>(f.sink), c);
  ASSERT_TRUE(s);
  f.started = std::move(*s);
  ASSERT_TRUE(f.RunUntil([&] { return !f.feed1.Requests().empty(); }));
  EXPECT_EQ(f.feed1.Requests()[0].Target, "/feed?p=3&offset=99");
  // Created one second after the 1970 epoch, far before the NotBefore of 2030, and still admitted:
  // with an offset in use the time limit does not apply.
  f.feed1.Write(Event("old", 1000));
  ASSERT_TRUE(f.RunUntil([&] { return f.sink->Admitted().size() == 1; }));
}

}  // namespace
}  // namespace vrx_falconcloud
