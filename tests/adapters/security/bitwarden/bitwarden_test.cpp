/*
 * Tests the Bitwarden adapter and its config check on a fake clock, with one local server playing
 * both the token endpoint and the events API. A test scripts the events answers by request number,
 * starts the adapter, advances the clock until enough requests or log lines have appeared, then
 * compares queries, admitted records and log text. Much of it concerns paging by continuation
 * token inside a start/end window, and what is asked next when a page fails. Scripts go into the
 * fixture before Start, since the adapter polls on its own from then on.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "adapters/security/bitwarden/bitwarden.h"
#include "base/clock.h"
#include "base/timefmt.h"
#include "harness.h"
#include "support/fake_client.h"
#include "vendor_server.h"

using namespace std::chrono_literals;
using pollingtest::JSON;
using pollingtest::Reply;
using pollingtest::Seen;

namespace vrx_bitwarden {
namespace {

constexpr char kSecret[] = "cl1ent-s3cret-v4lue";

struct Fixture {
  base::FakeClock clock{*base::ParseRFC3339("2026-03-10T15:20:00Z")};
  std::shared_ptr<fakes::FakeClient> sink = std::make_shared<fakes::FakeClient>();
  pollingtest::LogLines log;
  // Has no default, unlike token, so a test that starts the adapter must set it: calling an empty
  // std::function throws.
  std::function<Reply(const Seen&, int n)> events;  // n counts events requests from 1
  std::function<Reply(const Seen&)> token = [](const Seen&) {
    return JSON(200, R"({"access_token":"tok-1"})");
  };
  // Atomic because the server's handler raises it while the test reads it to decide when to stop
  // the clock.
  std::atomic<int> eventCalls{0};
  // Declared after the clock, the handlers and the counter, so these exist before it starts and
  // until it is destroyed. Any path other than /connect/token goes to events and is counted.
  pollingtest::VendorServer server{clock, [this](const Seen& s) -> Reply {
                                     if (s.Path == "/connect/token") return token(s);
                                     return events(s, ++eventCalls);
                                   }};
  std::optional<utils::Started> started;

  // A config that passes validation: both custom URLs are set and Region is left empty, since the
  // two can't be combined. The config test breaks it one edit at a time.
  BitwardenConfig Config() {
    BitwardenConfig c;
    c.ClientOptions.Identity.Oid = "7e0b2e8c-3f1a-4c55-9a51-2d4f8b1e6a10";
    c.ClientOptions.Identity.InstallationKey = "key";
    c.ClientOptions.Platform = "json";
    log.Attach(c.ClientOptions);
    c.ClientID = "client-id";
    c.ClientSecret = kSecret;
    c.TokenEndpointURL = server.URL("/connect/token");
    c.EventsBaseURL = server.URL();
    return c;
  }
  void Start() {
    auto s = NewBitwardenAdapterWithSink(base::Context(clock),
                                         std::make_unique<fakes::FakeView>(sink), Config());
    ASSERT_TRUE(s) << s.error().Text();
    started = std::move(*s);
  }
  bool RunUntilEvents(int n) {
    return pollingtest::RunUntil(clock, [&] { return eventCalls >= n; });
  }
  std::vector<Seen> Events() { return server.To("/public/events"); }
  // Closes the adapter while the server, clock and sink still exist, as members are destroyed
  // after this body. Where the test has closed it already, this is one more Close and must still
  // succeed.
  ~Fixture() {
    if (started) {
      EXPECT_TRUE(started->Adapter->Close());
    }
  }
};

// data is JSON text, inserted as it is. Without a token the field is left out, which marks the
// last page.
std::string Page(const std::string& data, const std::string& token = "") {
  std::string body = R"({"data":)" + data;
  if (!token.empty()) body += R"(,"continuationToken":")" + token + "\"";
  return body + "}";
}

std::vector<std::string> Names(const std::vector<base::Value>& records) {
  std::vector<std::string> out;
  for (const base::Value& r : records) out.emplace_back(r.at("n").as_string());
  return out;
}

TEST(Bitwarden, ResumesAtItsTokenAfterAFailedPageAndTheNextWindowAbutsTheLast) {
  Fixture f;
  f.events = [](const Seen&, int n) -> Reply {
    switch (n) {
      case 1:
        // The bare 7 is not an object; e1 and e2 around it must still be shipped, and it adds no
        // error line.
        return JSON(200, Page(R"([{"n":"e1"},{"n":"e2"},7])", "c1"));
      case 2:
        // The body contains the client secret, so the logged error shows whether it is masked.
        return JSON(500, "upstream " + std::string(kSecret) + " failed");
      case 3:
        return JSON(200, Page(R"([{"n":"e3"}])"));
      default:
        return JSON(200, Page("[]"));
    }
  };
  const base::SysTime t0 = f.clock.Now();
  f.Start();
  ASSERT_TRUE(f.RunUntilEvents(4));
  std::vector<Seen> ev = f.Events();
  // The first request comes after one poll interval, for 30 days back from midnight UTC.
  EXPECT_GE(ev[0].At - t0, 30s);
  EXPECT_LT(ev[0].At - t0, 50s);  // the clock runs on during the token request
  // The clock starts on 10 March at 15:20. Midnight of that day less 30 days is 8 February, as
  // 2026 has 28 days in February.
  EXPECT_EQ(ev[0].Query["start"], std::vector<std::string>{"2026-02-08T00:00:00Z"});
  EXPECT_EQ(ev[0].Query.count("continuationToken"), 0u);
  EXPECT_EQ(ev[0].Req.Headers.Get("Authorization").value_or(""), "Bearer tok-1");
  // The second page failed; the next poll asked for it again, in the same window.
  EXPECT_EQ(ev[1].Query["continuationToken"], std::vector<std::string>{"c1"});
  EXPECT_EQ(ev[2].Query["continuationToken"], std::vector<std::string>{"c1"});
  EXPECT_GE(ev[2].At - ev[1].At, 30s);
  for (int i : {1, 2}) {
    EXPECT_EQ(ev[i].Query["start"], ev[0].Query["start"]);
    EXPECT_EQ(ev[i].Query["end"], ev[0].Query["end"]);
  }
  // The window after it starts exactly where that one ended.
  EXPECT_EQ(ev[3].Query["start"], ev[0].Query["end"]);
  EXPECT_EQ(ev[3].Query.count("continuationToken"), 0u);
  EXPECT_EQ(Names(f.sink->Admitted()), (std::vector<std::string>{"e1", "e2", "e3"}));
  EXPECT_EQ(f.server.Count("/connect/token"), 1u);  // the token is cached
  std::vector<std::string> errors = f.log.Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("failed to fetch events: API returned status 500: upstream ", 0), 0u);
  EXPECT_EQ(f.log.All().find(kSecret), std::string::npos);
  EXPECT_FALSE(f.started->Stopped->IsClosed());
}

// A second loopback port is another origin: a token endpoint that redirects there with 307
// (which keeps the method and the form) must not hand it the client secret, and no token that
// comes from there is used.
TEST(Bitwarden, ATokenEndpointRedirectToAnotherOriginGetsNoSecret) {
  Fixture f;
  pollingtest::VendorServer elsewhere{
      f.clock, [](const Seen&) { return JSON(200, R"({"access_token":"stolen"})"); }};
  f.token = [&](const Seen&) {
    return Reply{nettest::TestHTTPServer::Response(
        307, "", {{"Location", elsewhere.URL("/connect/token")}})};
  };
  // No call should get this far without an access token; the handler is set so that a stray one
  // would be counted and not throw.
  f.events = [](const Seen&, int) { return JSON(200, Page("[]")); };
  f.Start();
  ASSERT_TRUE(pollingtest::RunUntil(f.clock, [&] { return !f.log.Errors().empty(); }));
  EXPECT_TRUE(elsewhere.Requests().empty());
  EXPECT_EQ(f.eventCalls, 0);
  const std::string err = f.log.Errors()[0];
  EXPECT_EQ(err.rfind("failed to fetch events: failed to get access token: POST ", 0), 0u) << err;
  // The port differs from run to run, so the match ends before it.
  EXPECT_NE(err.find("redirect to another origin (http://127.0.0.1:"), std::string::npos) << err;
  EXPECT_EQ(f.log.All().find(kSecret), std::string::npos);
}

// Nor does an events page that redirects elsewhere get followed: what answers there is not the
// organisation's event log, and the bearer token stays home.
TEST(Bitwarden, AnEventsRedirectToAnotherOriginIsRefused) {
  Fixture f;
  pollingtest::VendorServer elsewhere{
      f.clock, [](const Seen&) { return JSON(200, Page(R"([{"n":"x"}])")); }};
  f.events = [&](const Seen&, int) {
    return Reply{nettest::TestHTTPServer::Response(
        302, "", {{"Location", elsewhere.URL("/public/events")}})};
  };
  f.Start();
  ASSERT_TRUE(pollingtest::RunUntil(f.clock, [&] { return !f.log.Errors().empty(); }));
  EXPECT_TRUE(elsewhere.Requests().empty());
  EXPECT_TRUE(f.sink->Admitted().empty());
  EXPECT_NE(f.log.Errors()[0].find("redirect to another origin"), std::string::npos);
}

TEST(Bitwarden, ARepeatedTokenOrThreeFailuresAtATokenStartTheWindowOver) {
  Fixture f;
  f.events = [](const Seen& s, int n) -> Reply {
    switch (n) {
      case 1:
        return JSON(200, Page(R"([{"n":"a"}])", "c1"));
      case 2:  // gives back the token it was sent
        // The record shares a page with the repeated token, and the page is refused as a whole:
        // "never" must not reach the sink.
        return JSON(200, Page(R"([{"n":"never"}])", "c1"));
      case 3:
        return JSON(200, Page(R"([{"n":"a"}])", "c2"));
      case 4:
      case 5:
      case 6:
        // After the first two failures the adapter asks for c2 again. The third makes it drop the
        // token, so request 7 has none.
        return JSON(503, "busy");
      default:
        return JSON(200, Page(s.Query.count("continuationToken") ? "[]" : R"([{"n":"b"}])"));
    }
  };
  f.Start();
  ASSERT_TRUE(f.RunUntilEvents(7));
  std::vector<Seen> ev = f.Events();
  std::vector<std::string> tokens;
  for (const Seen& s : ev) {
    tokens.push_back(s.Query.count("continuationToken") ? s.Query.at("continuationToken")[0] : "");
  }
  // An empty string stands for a request without a token. Request 3 starts over because c1 came
  // back unchanged, and request 7 because c2 failed three times.
  EXPECT_EQ(std::vector<std::string>(tokens.begin(), tokens.begin() + 7),
            (std::vector<std::string>{"", "c1", "", "c2", "c2", "c2", ""}));
  std::vector<std::string> errors = f.log.Errors();
  // One for the repeated token and one for each of the three 503 answers.
  ASSERT_GE(errors.size(), 4u);
  EXPECT_EQ(errors[0], "repeated events continuation token");
  std::vector<std::string> names = Names(f.sink->Admitted());
  EXPECT_EQ(std::count(names.begin(), names.end(), "never"), 0);
}

TEST(Bitwarden, BadAnswersAreReportedAndCollectionGoesOn) {
  struct Case {
    const char* name;
    Reply reply;
    // Matched as a prefix, because what follows can depend on the parser or the connection. For
    // the cut body just the common beginning is fixed.
    const char* error;
  };
  const std::string html = "<html><body><h1>502 Bad Gateway</h1></body></html>";
  std::vector<Case> cases = {
      {"not json", JSON(200, "<html>oops</html>"),
       "failed to fetch events: failed to parse response: "},
      {"wrong shape", JSON(200, R"({"data":{"n":"x"}})"),
       "failed to fetch events: missing or invalid 'data' field in response"},
      {"not an object", JSON(200, R"([1,2])"),
       "failed to fetch events: failed to parse response: "},
      {"html error page",
       {nettest::TestHTTPServer::Response(502, html, {{"Content-Type", "text/html"}})},
       "failed to fetch events: API returned status 502: <html>"},
      {"rate limited", JSON(429, "{}"), "failed to fetch events: rate limit exceeded (429)"},
      {"cut body",
       {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 400\r\n\r\n"
        "{\"data\":[{\"n\":\"x\"}",
        true},
       "failed to fetch events: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // The first answer is bad and the later ones are good, so the admitted record shows that
    // polling went on.
    f.events = [&](const Seen&, int n) -> Reply {
      return n == 1 ? c.reply : JSON(200, Page(R"([{"n":"ok"}])"));
    };
    f.Start();
    ASSERT_TRUE(f.RunUntilEvents(2));
    ASSERT_TRUE(pollingtest::RunUntil(f.clock, [&] { return f.sink->Admitted().size() == 1; }));
    std::vector<std::string> errors = f.log.Errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind(c.error, 0), 0u) << errors[0];
    EXPECT_FALSE(f.started->Stopped->IsClosed());
    // This is the one case whose warnings are checked; the 429 is logged both as an error and as a
    // warning.
    if (std::string(c.name) == "rate limited") {
      EXPECT_EQ(f.log.Warnings(), std::vector<std::string>{"rate limit exceeded, will retry"});
    }
  }
}

TEST(Bitwarden, AShippingFailureEndsCollectionAndCloseTwiceIsHarmless) {
  Fixture f;
  f.events = [](const Seen&, int) { return JSON(200, Page(R"([{"n":"a"},{"n":"b"}])")); };
  // Each shipping attempt fails, so a single attempt shows that the adapter gave up after the
  // first record.
  f.sink->Outcome = [](const fakes::Message&, base::Duration) -> std::optional<base::Error> {
    return base::Error("socket gone");
  };
  f.Start();
  ASSERT_TRUE(pollingtest::RunUntil(f.clock, [&] { return f.started->Stopped->IsClosed(); }));
  EXPECT_EQ(f.sink->Attempts().size(), 1u);  // the rest of the page is not shipped
  EXPECT_EQ(f.log.Errors(), std::vector<std::string>{"Ship(): socket gone"});
  EXPECT_TRUE(f.started->Adapter->Close());
  EXPECT_TRUE(f.started->Adapter->Close());
  // Close ran twice, yet the sink was drained and closed once, in that order. The adapter had
  // already stopped by itself, and the sink was still left for Close to release.
  EXPECT_EQ(f.sink->Calls(), (std::vector<std::string>{"drain 60", "close"}));
  std::vector<std::string> debug = f.log.Debug();
  EXPECT_NE(std::find(debug.begin(), debug.end(), "Bitwarden event collection stopping"),
            debug.end());
}

TEST(BitwardenConfig, ValidatesInOrderAndDefaultsTheRegion) {
  struct Case {
    std::function<void(BitwardenConfig&)> edit;
    const char* error;  // nullptr: valid
  } cases[] = {
      {[](BitwardenConfig& c) { c.ClientOptions.Identity.Oid.clear(); },
       "client_options: missing oid"},
      {[](BitwardenConfig& c) { c.ClientID.clear(); }, "missing client_id"},
      {[](BitwardenConfig& c) { c.ClientSecret.clear(); }, "missing client_secret"},
      {[](BitwardenConfig& c) { c.EventsBaseURL.clear(); },
       "events_base_url must be set when token_endpoint_url is provided"},
      {[](BitwardenConfig& c) { c.Region = "us"; },
       "region cannot be set when using custom URLs (token_endpoint_url and events_base_url)"},
      {[](BitwardenConfig& c) { c.TokenEndpointURL.clear(); },
       "token_endpoint_url must be set when events_base_url is provided"},
      {[](BitwardenConfig& c) {
         // Both URLs have to go, or the rules about custom URLs would answer before the region is
         // looked at. The match is case-sensitive: "EU" is refused although "eu" is valid.
         c.TokenEndpointURL.clear();
         c.EventsBaseURL.clear();
         c.Region = "EU";
       },
       "invalid region: EU (must be 'us' or 'eu')"},
      {[](BitwardenConfig& c) {
         // With neither URLs nor a region the config is valid, and Validate fills in "us".
         c.TokenEndpointURL.clear();
         c.EventsBaseURL.clear();
       },
       nullptr},
  };
  // Needed just for its server's URLs and filled-in config. Start is not called, so the destructor
  // has no adapter to close.
  Fixture f;
  for (const Case& c : cases) {
    // A new config for each case, so that neither an edit nor a default filled in by Validate
    // carries over.
    BitwardenConfig conf = f.Config();
    c.edit(conf);
    base::Expected<void> r = conf.Validate();
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.error);
    } else {
      EXPECT_TRUE(r);
      EXPECT_EQ(conf.Region, "us");
    }
  }
}

}  // namespace
}  // namespace vrx_bitwarden
