/*
 * Runs the 1Password adapter against a scripted loopback server under a fake clock, so waits of
 * seconds or minutes pass by stepping the clock. A test sets the fixture's answer function, starts
 * the adapter, and steps time until a condition on request counts, log lines or the stop signal
 * holds. It then compares what the server recorded, what the sink admitted and what was logged.
 * Answers depend on the request path and on how many requests that path has had, so a test reads
 * as a numbered conversation. Table checks of configuration, endpoint resolution and error wording
 * need no running adapter.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "adapters/security/onepassword/endpoints.h"
#include "adapters/security/onepassword/events_v3.h"
#include "adapters/security/onepassword/onepassword.h"
#include "base/clock.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "harness.h"
#include "net/http_client.h"
#include "os/env.h"
#include "support/fake_client.h"
#include "test_pki.h"
#include "test_server.h"
#include "vendor_server.h"

using namespace std::chrono_literals;
using pollingtest::JSON;
using pollingtest::Reply;
using pollingtest::Seen;

namespace vrx_onepassword {
namespace {

// The token and the client secret are distinctive strings because the tests search the whole log
// for them; a common word could match by accident.
constexpr char kToken[] = "op-legacy-b34rer-t0ken";
constexpr char kSecret[] = "op-v3-cl1ent-s3cret";
constexpr char kClientID[] = "op-client-id";
// These paths serve both as the keys of the request counts and as the way an answer function tells
// feeds and token requests apart.
constexpr char kAudit[] = "/api/v1/auditevents";
constexpr char kUsages[] = "/api/v1/itemusages";
constexpr char kSignins[] = "/api/v1/signinattempts";
constexpr char kV3Token[] = "/v1/oauth/token";
constexpr char kV3Events[] = "/v3/accounts/-/audit-events";

// The process's TLS trust is read once, so every server of this test shares one authority.
nettest::TestCA& CA() {
  // The variable is set inside the initializer, so it is in place before any caller can get a
  // certificate from this authority and start a server with it. The object is never deleted, so it
  // stays usable until the process ends.
  static nettest::TestCA* ca = [] {
    auto* c = new nettest::TestCA();
    (void)os::Setenv("SSL_CERT_FILE", c->CertFile());
    return c;
  }();
  return *ca;
}
// One certificate is issued on first use and kept for the life of the process, because servers are
// given its address. Asking for it also runs CA(), which sets up the trust.
const nettest::IssuedCert& Cert() {
  static const nettest::IssuedCert cert = CA().Issue();
  return cert;
}

// Joins the clock, sink, log, scripted server and adapter for one test. Member order matters: the
// server's handler uses answer, mu and counts, so these are declared before the server and
// destroyed after it. The adapter comes last and is closed before any of them goes.
struct Fixture {
  // The expected start times in the tests derive from this instant: a v3 adapter created now first
  // asks for events from 15:20:00.
  base::FakeClock clock{*base::ParseRFC3339("2026-03-10T15:20:00Z")};
  std::shared_ptr<fakes::FakeClient> sink = std::make_shared<fakes::FakeClient>();
  pollingtest::LogLines log;
  // n counts the requests to the path from 1.
  std::function<Reply(const Seen&, int n)> answer;
  // Guards counts, which the server's handler changes while the test reads it through Count().
  std::mutex mu;
  std::map<std::string, int> counts;
  pollingtest::VendorServer server{clock,
                                   [this](const Seen& s) -> Reply {
                                     int n;
                                     {
                                       std::lock_guard<std::mutex> lock(mu);
                                       // A path not seen before starts at zero, so its first
                                       // request gets 1. The count rises before the answer is
                                       // made, so Count() reaching a number shows only that the
                                       // request arrived, not that the adapter has handled the
                                       // reply.
                                       n = ++counts[s.Path];
                                     }
                                     // Called after the lock is released, so an answer may take
                                     // its time, or call Count(), without blocking on mu.
                                     return answer(s, n);
                                   },
                                   &Cert()};
  std::optional<utils::Started> started;

  // Sets the credentials of one mode only, since Validate() refuses a mixture. Account is left
  // alone, and the v3 requests then go to the path with "-" as the account.
  OnePasswordConfig Config(bool v3) {
    OnePasswordConfig c;
    c.ClientOptions.Identity.Oid = "7e0b2e8c-3f1a-4c55-9a51-2d4f8b1e6a10";
    c.ClientOptions.Identity.InstallationKey = "key";
    c.ClientOptions.Platform = "json";
    log.Attach(c.ClientOptions);
    c.Endpoint = server.URL();
    if (v3) {
      c.ClientID = kClientID;
      c.ClientSecret = kSecret;
    } else {
      c.Token = kToken;
    }
    return c;
  }
  void Start(const OnePasswordConfig& c) {
    auto s = NewOnePasswordAdapterWithSink(base::Context(clock),
                                           std::make_unique<fakes::FakeView>(sink), c);
    // A failed assertion here leaves only this function and not the calling test; started then
    // stays empty, which the destructor allows for.
    ASSERT_TRUE(s) << s.error().Text();
    started = std::move(*s);
  }
  int Count(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu);
    // Looking up an unseen path inserts a zero, so this changes the map and needs the lock as much
    // as the handler does.
    return counts[path];
  }
  // The step limits how finely gaps between requests can be measured, so tests that tell an
  // immediate request from a delayed one pass a step well below a second.
  bool RunUntil(const std::function<bool()>& pred, base::Duration step = 1s) {
    return pollingtest::RunUntil(clock, pred, step);
  }
  // Lists the "n" field of the admitted records in the order the sink holds them. Scripted events
  // therefore each need a string "n".
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (const base::Value& r : sink->Admitted()) out.emplace_back(r.at("n").as_string());
    return out;
  }
  ~Fixture() {
    // The adapter is closed while the server, log and sink still exist, because members are
    // destroyed only after this body has run.
    if (started) {
      (void)started->Adapter->Close();
    }
  }
};

// The parse result is used unchecked, so this fits only requests whose body is known to be JSON,
// as those of the legacy feeds are; the v3 token request sends a form.
base::Value Body(const Seen& s) { return *base::ParseJSON(s.Req.Body); }

// A first failure, an answer without a cursor and one with a repeated cursor all keep the feed
// where it was: the start time stays that of the first request until a cursor arrives.
TEST(OnePassword, LegacyFeedsKeepTheirStartAndCursor) {
  Fixture f;
  f.answer = [](const Seen& s, int n) -> Reply {
    if (s.Path == kAudit) {
      switch (n) {
        case 1:
          return JSON(500, "{}");
        case 2:
          return JSON(200, R"({"items":[{"n":"au1"}],"has_more":false})");
        case 3:
          // The number and the string among the items are not objects. They must be passed over
          // without losing au3, which comes after them.
          return JSON(200, R"({"items":[{"n":"au2"},7,"x",{"n":"au3"}],"cursor":"c1",)"
                           R"("has_more":true})");
        case 4:  // at once, with c1: no cursor back, so c1 stays
          return JSON(200, R"({"items":[{"n":"au4"}],"has_more":true})");
        default:
          return JSON(200, R"({"items":[],"cursor":"c1","has_more":true})");
      }
    }
    if (s.Path == kUsages) {
      // iu1 carries a timestamp and iu2 does not: both must ship, and iu1 shows that the record's
      // time comes from the event.
      return JSON(200, n == 1 ? R"({"items":[{"n":"iu1","timestamp":"2026-03-10T15:20:30.5Z"},)"
                                R"({"n":"iu2"}],"cursor":"u1"})"
                              : R"({"items":[],"cursor":"u1"})");
    }
    // The answer echoes the token, so reporting the response body unaltered would put the
    // credential in the log.
    return JSON(401, std::string(R"({"error":"bad token )") + kToken + R"("})");
  };
  const base::SysTime t0 = f.clock.Now();
  f.Start(f.Config(false));
  // Six audit requests cover each scripted step and the wait after the repeated cursor. The second
  // sign-in request shows that a 401 does not end that feed, and that its first failure is over
  // before the log is read.
  ASSERT_TRUE(f.RunUntil([&] { return f.Count(kAudit) >= 6 && f.Count(kSignins) >= 2; }, 100ms));
  std::vector<Seen> audit = f.server.To(kAudit);
  EXPECT_GE(audit[0].At - t0, 30s);
  const base::Value first = Body(audit[0]);
  EXPECT_EQ(first.at("limit"), base::Value(1000));
  ASSERT_TRUE(base::ParseRFC3339(first.at("start_time").as_string()));
  // The clock has moved at least 30 s between these requests, so equal bodies prove that
  // start_time was fixed once and not computed again for each poll.
  EXPECT_EQ(audit[0].Req.Body, audit[1].Req.Body);
  EXPECT_EQ(audit[1].Req.Body, audit[2].Req.Body);
  EXPECT_GE(audit[1].At - audit[0].At, 30s);
  // Once there is a cursor it is sent alone, without limit or start_time.
  EXPECT_EQ(audit[3].Req.Body, R"({"cursor":"c1"})");
  // has_more came with a new cursor, so the next page follows at once and not after the 30 s
  // between polls.
  EXPECT_LT(audit[3].At - audit[2].At, 1s);
  EXPECT_EQ(audit[4].Req.Body, R"({"cursor":"c1"})");
  EXPECT_GE(audit[4].At - audit[3].At, 30s);
  // The cursor sent came back: the poll ends although has_more is true.
  EXPECT_GE(audit[5].At - audit[4].At, 30s);
  for (const Seen& s : audit) {
    EXPECT_EQ(s.Req.Method, "POST");
    EXPECT_EQ(s.Req.Headers.Get("Authorization").value_or(""), std::string("Bearer ") + kToken);
    EXPECT_EQ(s.Req.Headers.Get("Content-Type").value_or(""), "application/json");
  }
  std::vector<std::string> names = f.Names();
  // Sorted so that the check does not depend on how the feeds interleave.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"au1", "au2", "au3", "au4", "iu1", "iu2"}));
  for (const fakes::Attempt& a : f.sink->ShippedRecords()) {
    if (a.Record.at("n") == base::Value("iu1")) {
      // This is 2026-03-10T15:20:30.5Z in milliseconds, the event's own time; the half second must
      // survive.
      EXPECT_EQ(a.Msg->TimestampMs, 1773156030500u);
    }
  }
  const std::vector<std::string> warnings = f.log.Warnings();
  ASSERT_FALSE(warnings.empty());
  const std::string signin =
      *std::find_if(warnings.begin(), warnings.end(),
                    [](const std::string& w) { return w.find("401") != std::string::npos; });
  // Searching backwards from position 0 makes this a prefix test. It stops where the start_time
  // value begins, as that value is not fixed here.
  EXPECT_EQ(signin.rfind("1password api non-200: 401 Unauthorized\nREQUEST: {\"limit\":1000,"
                         "\"start_time\":\"",
                         0),
            0u)
      << signin;
  EXPECT_NE(signin.find("\nRESPONSE: {\"error\":\"bad token [REDACTED]\"}"), std::string::npos)
      << signin;
  EXPECT_EQ(f.log.All().find(kToken), std::string::npos);
}

TEST(OnePassword, AnUnbuildableLegacyRequestIsReportedAndStopsTheAdapter) {
  Fixture f;
  f.answer = [](const Seen&, int) { return JSON(200, "{}"); };
  OnePasswordConfig c = f.Config(false);
  // A scheme with no host. The adapter is still created in legacy mode, so the failure shows only
  // when the first poll tries to build its request.
  c.Endpoint = "https://";
  f.Start(c);
  ASSERT_TRUE(f.RunUntil([&] { return f.started->Stopped->IsClosed(); }));
  const std::vector<std::string> errors = f.log.Errors();
  ASSERT_FALSE(errors.empty());
  // Only the prefix is compared, since the rest is the text of the underlying error.
  EXPECT_EQ(errors[0].rfind("http.NewRequest(): ", 0), 0u) << errors[0];
}

// An answer cannot send the credentials elsewhere: the legacy feeds follow a redirect only
// within the endpoint's origin, and the v3 poller takes any redirect as an answer.
TEST(OnePassword, ARedirectNeverTakesTheCredentialsToAnotherOrigin) {
  for (const bool v3 : {false, true}) {
    Fixture f;
    // Atomic because the second server's handler counts while the test reads.
    std::atomic<int> elsewhere{0};
    pollingtest::VendorServer other(
        f.clock,
        [&](const Seen&) {
          ++elsewhere;
          // The body would pass as a token reply and as a legacy page, so a client that followed
          // the redirect would ship an event as well as raise the count.
          return JSON(200, R"({"access_token":"x","expires_in":3600,"items":[{"n":"stolen"}]})");
        },
        &Cert());
    f.answer = [&](const Seen& s, int) -> Reply {
      // The v3 token request gets a proper answer, so that the poller goes on to the events
      // request, the one being redirected.
      if (s.Path == kV3Token) return JSON(200, R"({"access_token":"v3-tok","expires_in":3600})");
      // The path is kept and only the server changes, so the origin is the one thing that can make
      // the adapter refuse.
      return {nettest::TestHTTPServer::Response(302, "", {{"Location", other.URL(s.Path)}})};
    };
    f.Start(f.Config(v3));
    // Errors and warnings are added up because the modes differ: a refused redirect is a client
    // error in the legacy feeds and a non-200 warning in v3.
    ASSERT_TRUE(f.RunUntil([&] { return f.log.Errors().size() + f.log.Warnings().size() >= 3; }));
    EXPECT_EQ(elsewhere, 0);
    EXPECT_TRUE(f.sink->Admitted().empty());
    if (v3) {
      EXPECT_EQ(f.log.Warnings()[0], "1password v3 audit events non-200: 302 Found (empty body)");
    } else {
      EXPECT_EQ(f.log.Errors()[0].rfind("http.Client.Do(): ", 0), 0u) << f.log.Errors()[0];
    }
  }
}

TEST(OnePassword, ModeEndpointAndValidate) {
  struct Case {
    std::function<void(OnePasswordConfig&)> set;
    std::string validate;  // empty: valid
  };
  // A client_id beside a token is enough for this text: the mixture is reported ahead of the
  // missing client_secret.
  const std::string bothText =
      "set either token (legacy Events API) or client_id/client_secret (Events API v3), not both";
  // Each case alters a configuration that lacks only credentials, so the expected text can come
  // only from what that case sets or clears.
  for (const Case& k : std::vector<Case>{
           {[](OnePasswordConfig& c) { c.Token = "t"; }, ""},
           {[](OnePasswordConfig& c) { c.ClientID = "i", c.ClientSecret = "s", c.Account = "-"; },
            ""},
           {[](OnePasswordConfig& c) {
              c.ClientID = "i", c.ClientSecret = "s", c.Account = "ABC123";
            },
            ""},
           {[](OnePasswordConfig& c) { c.ClientID = "i", c.Token = "t"; }, bothText},
           {[](OnePasswordConfig& c) { c.ClientSecret = "s"; },
            "missing client_id (required with client_secret for the Events API v3)"},
           {[](OnePasswordConfig& c) { c.ClientID = "i"; },
            "missing client_secret (required with client_id for the Events API v3)"},
           {[](OnePasswordConfig& c) {
              // The hyphen makes this account invalid, although "-" by itself is accepted above.
              c.ClientID = "i", c.ClientSecret = "s", c.Account = "abc-123";
            },
            "invalid account: must be \"-\" or a 1Password account ID (letters and digits only)"},
           {[](OnePasswordConfig& c) { c.Token = "t", c.Account = "A1"; },
            "account is only used with client_id/client_secret (Events API v3)"},
           {[](OnePasswordConfig&) {},
            "missing credentials: set client_id and client_secret (Events API v3) or token "
            "(legacy Events API)"},
           {[](OnePasswordConfig& c) { c.Token = "t", c.Endpoint.clear(); }, "missing endpoint"},
           {[](OnePasswordConfig& c) { c.Token = "t", c.Endpoint = "us"; },
            "invalid endpoint, not https or in map[business:https://events.1password.com "
            "ca:https://events.1password.ca enterprise:https://events.ent.1password.com "
            "eu:https://events.1password.eu]"},
           {[](OnePasswordConfig& c) {
              c.ClientID = "i", c.ClientSecret = "s", c.Endpoint = "https://x.example/?a=1";
            },
            "invalid endpoint: an https:// base URL needs a host and no credentials, query or "
            "fragment"},
       }) {
    OnePasswordConfig c;
    c.ClientOptions.Identity.Oid = "7e0b2e8c-3f1a-4c55-9a51-2d4f8b1e6a10";
    c.ClientOptions.Identity.InstallationKey = "key";
    c.ClientOptions.Platform = "json";
    // A known region name, set before the case runs, so that a case may still replace or clear it.
    c.Endpoint = "eu";
    k.set(c);
    base::Expected<void> r = c.Validate();
    if (k.validate.empty()) {
      EXPECT_TRUE(r) << r.error().Text();
    } else {
      ASSERT_FALSE(r) << k.validate;
      // The whole text is compared, so rewording a validation message means changing this table
      // too.
      EXPECT_EQ(r.error().Text(), k.validate);
    }
  }
  // The same region name leads to a different host in each mode.
  EXPECT_EQ(*ResolveEndpoint("eu", APIMode::kLegacy), "https://events.1password.eu");
  EXPECT_EQ(*ResolveEndpoint("eu", APIMode::kV3), "https://api.1password.eu");
  // Legacy mode keeps a full URL as written, trailing slash included.
  EXPECT_EQ(*ResolveEndpoint("https://events.1password.ca/", APIMode::kLegacy),
            "https://events.1password.ca/");
  // In v3 mode a known events host, matched without regard to case, becomes the API host of its
  // region, and trailing slashes are dropped.
  EXPECT_EQ(*ResolveEndpoint("https://EVENTS.1password.ca//", APIMode::kV3),
            "https://api.1password.ca");
  // An unknown host is kept with its path; only the trailing slash goes.
  EXPECT_EQ(*ResolveEndpoint("https://op.example.com/base/", APIMode::kV3),
            "https://op.example.com/base");
  // User info, a fragment and a missing host are each refused.
  for (const char* bad : {"https://u:p@op.example.com", "https://op.example.com#x", "https://"}) {
    EXPECT_FALSE(ResolveEndpoint(bad, APIMode::kV3)) << bad;
  }
  // Nothing set at all starts in legacy mode, and still needs an endpoint that resolves.
  auto none = NewOnePasswordAdapterWithSink(
      base::Context(), std::make_unique<fakes::FakeView>(std::make_shared<fakes::FakeClient>()),
      OnePasswordConfig{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "not a valid api endpoint: ");
}

// Builds one event as JSON text and leaves out a field whose argument is empty, so Event("u1", "",
// "") gives {"n":"u1"}. Nothing is escaped, so arguments must hold no quotes or backslashes.
std::string Event(const std::string& n, const std::string& id, const std::string& insert,
                  const std::string& create = "") {
  std::string e = R"({"n":")" + n + "\"";
  if (!id.empty()) e += R"(,"id":")" + id + "\"";
  if (!insert.empty()) e += R"(,"insert_time":")" + insert + "\"";
  if (!create.empty()) e += R"(,"create_time":")" + create + "\"";
  return e + "}";
}
// Joins events that are already JSON into one page. Without a next argument the token is empty,
// which ends the query: the request after such a page is a new query with a start_time.
std::string Page(const std::vector<std::string>& events, const std::string& next = "") {
  std::string list;
  for (const std::string& e : events) list += (list.empty() ? "" : ",") + e;
  return R"({"results":[)" + list + R"(],"next_page_token":")" + next + "\"}";
}

// Pages of a query follow one another 250 ms apart with page_token alone; the next query starts
// a minute before the newest insert_time, and what it gives again is not shipped again.
TEST(OnePassword, V3QueriesOverlapWithoutDuplicates) {
  Fixture f;
  const std::string undated = Event("u1", "", "");
  f.answer = [&](const Seen& s, int n) -> Reply {
    if (s.Path == kV3Token) return JSON(200, R"({"access_token":"v3-tok-1","expires_in":0})");
    if (n == 1) {
      // The undated event has neither id nor insert_time, so a later copy can be recognized only
      // by its content.
      return JSON(200, Page({Event("a", "ida", "2026-03-10T15:20:40Z"), undated}, "p2"));
    }
    if (n == 2) {
      return JSON(200,
                  Page({Event("b", "idb", "2026-03-10T15:20:45.25Z", "2026-03-10T15:20:44.5Z")}));
    }
    // The overlap: a, b and u1 again, u1 changed in one byte, and one new event.
    return JSON(200, Page({Event("a", "ida", "2026-03-10T15:20:40Z"), undated,
                           Event("b", "idb", "2026-03-10T15:20:45.25Z"), Event("u2", "", ""),
                           Event("c", "idc", "2026-03-10T15:21:10Z")}));
  };
  const base::SysTime t0 = f.clock.Now();
  f.Start(f.Config(true));
  // A step of 50 ms is fine enough to see the 250 ms between pages; the default of 1 s could not
  // show a gap below one second.
  ASSERT_TRUE(f.RunUntil([&] { return f.Count(kV3Events) >= 4; }, 50ms));
  std::vector<Seen> ev = f.server.To(kV3Events);
  EXPECT_GE(ev[0].At - t0, 30s);
  EXPECT_EQ(ev[0].Query,
            (net::Values{{"max_page_size", {"1000"}}, {"start_time", {"2026-03-10T15:20:00Z"}}}));
  // The second page is asked for with the token alone; size and start_time are not repeated.
  EXPECT_EQ(ev[1].Query, (net::Values{{"page_token", {"p2"}}}));
  EXPECT_GE(ev[1].At - ev[0].At, 250ms);
  EXPECT_LT(ev[1].At - ev[0].At, 1s);
  // The newest insert_time is 15:20:45.25, and a minute earlier is 15:19:45.25. That lies before
  // the first start time, so the window stays at 15:20:00 and does not move back.
  EXPECT_EQ(ev[2].Query["start_time"], std::vector<std::string>{"2026-03-10T15:20:00Z"});
  // Event c moved the newest insert_time to 15:21:10, and a minute less gives 15:20:10.
  EXPECT_EQ(ev[3].Query["start_time"], std::vector<std::string>{"2026-03-10T15:20:10Z"});
  std::vector<std::string> names = f.Names();
  // The order is exact because one poller ships page after page. The repeats of a, u1 and b are
  // dropped, while u2, which differs from u1 in one byte, counts as new.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "u1", "b", "u2", "c"}));
  for (const fakes::Attempt& a : f.sink->ShippedRecords()) {
    if (a.Record.at("n") == base::Value("b")) {
      // This is 15:20:44.5, the create_time of b, and not its insert_time of 15:20:45.25: the
      // first dates the record, the second moves the query window.
      EXPECT_EQ(a.Msg->TimestampMs, 1773156044500u);
    }
  }
  // One token for all: expires_in 0 means 900 seconds, renewed a minute early.
  EXPECT_EQ(f.Count(kV3Token), 1);
  const Seen tok = f.server.To(kV3Token)[0];
  EXPECT_EQ(tok.Req.Method, "POST");
  EXPECT_EQ(tok.Req.Body, "grant_type=client_credentials");
  // The client's credentials travel only in this header; the form body names just the grant type.
  EXPECT_EQ(tok.Req.Headers.Get("Authorization").value_or(""),
            "Basic " + base::Base64Encode(std::string(kClientID) + ":" + kSecret));
  for (const Seen& s : ev) {
    EXPECT_EQ(s.Req.Headers.Get("Authorization").value_or(""), "Bearer v3-tok-1");
    EXPECT_EQ(s.Req.Headers.Get("User-Agent").value_or(""), "Halvora-VRX-Adapter/1.0");
    EXPECT_EQ(s.Req.Headers.Get("Accept").value_or(""), "application/json");
  }
  EXPECT_TRUE(f.log.Errors().empty());
}

// A 401 renews the token and repeats the page once; rate limits pause as asked; nothing a
// vendor echoes, and no credential, reaches the log.
TEST(OnePassword, V3RenewsOnA401AndKeepsEverySecretOutOfTheLog) {
  Fixture f;
  // The Basic credentials in encoded form. They reveal the secret as much as its plain text does,
  // so the log is searched for both.
  const std::string pair = base::Base64Encode(std::string(kClientID) + ":" + kSecret);
  f.answer = [&](const Seen& s, int n) -> Reply {
    if (s.Path == kV3Token) {
      if (n == 1) {
        return JSON(500,
                    std::string(R"({"error":"server_error","echo":")") + kSecret + pair + "\"}");
      }
      if (n == 2) return JSON(429, "{}", {{"Retry-After", "120"}});
      return JSON(200,
                  R"({"access_token":"v3-tok-)" + std::to_string(n) + R"(","expires_in":3600})");
    }
    switch (n) {
      case 1:
        // This 401 leads to token 4 and a repeat of the page, which is request 2. The pause after
        // that 429 leads to request 3, which finally brings event a.
        return JSON(401, "");
      case 2:
        return JSON(429, R"({"code":"resource_exhausted"})");
      case 3:
        return JSON(200, Page({Event("a", "ida", "2026-03-10T15:20:40Z")}));
      case 4:
        // This 401 is again answered by a renewal, and request 5 then fails the same way. The
        // second refusal in a row is reported as an error and not retried at once.
        return JSON(401, R"({"code":"unauthenticated"})");
      case 5:
        return JSON(401, R"({"code":"unauthenticated","token":"v3-tok-4"})");
      case 6:
        // The code here is not one the adapter knows, so the log gets only the body's size, 20
        // bytes, and not its text.
        return JSON(500, R"({"code":"abc","x":1})");
      default:
        return JSON(403, R"({"code":"permission_denied"})");
    }
  };
  const std::string denied =
      "1password v3 audit events: permission denied (403 permission_denied); "
      "the OAuth application needs the \"View audit events\" "
      "(audit-events.view) scope, and account (\"-\") must be \"-\" or the "
      "ID of the account that owns the application";
  // Compares whole log lines, so a message with anything added, such as an echoed body, does not
  // count as found.
  auto has = [](const std::vector<std::string>& v, const std::string& t) {
    return std::find(v.begin(), v.end(), t) != v.end();
  };
  f.Start(f.Config(true));
  // Until the last answer has been read and reported, not only asked for.
  ASSERT_TRUE(
      f.RunUntil([&] { return f.Count(kV3Events) >= 7 && has(f.log.Errors(), denied); }, 1s));
  std::vector<Seen> tok = f.server.To(kV3Token), ev = f.server.To(kV3Events);
  // The first token failure waits for the next poll; the 429 pauses 120 s.
  EXPECT_NEAR(std::chrono::duration_cast<std::chrono::seconds>(tok[2].At - tok[1].At).count(), 120,
              2);
  // Tokens 1 and 2 were never issued, so the first events request carries token 3; the repeat
  // after its 401 carries token 4.
  EXPECT_EQ(ev[0].Req.Headers.Get("Authorization").value_or(""), "Bearer v3-tok-3");
  EXPECT_EQ(ev[1].Req.Headers.Get("Authorization").value_or(""), "Bearer v3-tok-4");
  // A page's 429 without Retry-After pauses 30 s and repeats the page.
  EXPECT_NEAR(std::chrono::duration_cast<std::chrono::seconds>(ev[2].At - ev[1].At).count(), 30, 2);
  EXPECT_EQ(f.Names(), std::vector<std::string>{"a"});
  const std::vector<std::string> warnings = f.log.Warnings();
  const std::vector<std::string> errors = f.log.Errors();
  EXPECT_TRUE(has(warnings,
                  "1password v3 token request non-200: 500 Internal Server Error "
                  "server_error"));
  EXPECT_TRUE(has(warnings, "1password v3 token request rate limited (429), waiting 2m0s"));
  EXPECT_TRUE(has(warnings, "1password v3 audit events rate limited (429), waiting 30s"));
  EXPECT_TRUE(has(warnings,
                  "1password v3 audit events non-200: 500 Internal Server Error (20 "
                  "byte body not logged)"));
  EXPECT_TRUE(has(errors,
                  "1password v3 audit events: access token rejected (401 "
                  "unauthenticated); check that endpoint matches the 1Password "
                  "account's region"));
  EXPECT_TRUE(has(errors, denied));
  const std::string all = f.log.All();
  // The common prefix of the issued tokens catches any of them, whatever its number.
  for (const std::string& secret : {std::string(kSecret), pair, std::string("v3-tok-")}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
  }
  // Neither a rejected token nor a denied permission stops the adapter; it goes on polling.
  EXPECT_FALSE(f.started->Stopped->IsClosed());
}

TEST(OnePassword, V3ForgetsTheOldestUndatedKeysBeyondItsCapacity) {
  Fixture f;
  std::vector<std::string> events;
  // The bound is inclusive, so this makes 10001 events, u0 to u10000: one more than the 10000 the
  // adapter remembers, hence exactly one forgotten.
  for (int i = 0; i <= 10000; ++i) events.push_back(Event("u" + std::to_string(i), "", ""));
  const std::string page = Page(events);
  f.answer = [&](const Seen& s, int) -> Reply {
    if (s.Path == kV3Token) return JSON(200, R"({"access_token":"v3-tok","expires_in":3600})");
    return JSON(200, page);
  };
  f.Start(f.Config(true));
  ASSERT_TRUE(f.RunUntil([&] { return !f.log.Warnings().empty(); }));
  EXPECT_EQ(f.log.Warnings()[0],
            "1password v3: more than 10000 events without insert_time; forgot the 1 oldest, "
            "which may be shipped again");
  // Forgetting a key does not lose its event: all 10001 have shipped. The clock is not stepped
  // between the wait and this check, so a second query cannot add a repeat.
  EXPECT_EQ(f.sink->Admitted().size(), 10001u);
}

TEST(OnePassword, DescribesFailuresWithoutQuotingThem) {
  EXPECT_EQ(DescribeErrorCode("", "code"), "(empty body)");
  // A readable but unknown code is withheld as well, since a vendor could put anything there;
  // {"code":"abc"} is 14 bytes.
  EXPECT_EQ(DescribeErrorCode(R"({"code":"abc"})", "code"), "(14 byte body not logged)");
  EXPECT_EQ(DescribeErrorCode(R"({"code":"unavailable"})", "code"), "unavailable");
  EXPECT_EQ(DescribeErrorCode(R"({"error":"invalid_client"})", "error"), "invalid_client");
  // Only the named field is looked at, so a code known under "error" gives just the size when
  // "code" is asked for.
  EXPECT_EQ(DescribeErrorCode(R"({"error":"invalid_client"})", "code"),
            "(26 byte body not logged)");

  base::FakeClock clock{*base::ParseRFC3339("2026-03-10T15:20:00Z")};
  // The proxy is off so that a proxy configured on the machine cannot take the loopback requests
  // and change the failure seen.
  net::HTTPClient http(net::HTTPClientOptions{.Timeout = 5s, .Proxy = net::ProxyMode::kOff});
  auto failure = [&](const std::string& url) {
    base::Expected<net::HTTPResponse> r = http.Do(base::Context(), net::HTTPRequest{.URL = url});
    return r ? std::string("no error") : TransportError(r.error());
  };
  // A plain server where TLS was expected, and a server that closes without an answer.
  nettest::TestServer plain({}, [](nettest::Conn& c) {
    (void)c.Write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
    c.Close();
  });
  EXPECT_EQ(failure(fmt::format("https://127.0.0.1:{}/", plain.Port())),
            "TLS handshake failed (endpoint does not speak TLS)");
  nettest::TestServer silent({}, [](nettest::Conn& c) { c.Close(); });
  EXPECT_EQ(failure(fmt::format("http://127.0.0.1:{}/", silent.Port())),
            "connection closed by the server");
  // A separate authority that the process was never told to trust, so its certificate is well
  // formed but fails verification.
  nettest::TestCA other("another authority");
  const nettest::IssuedCert foreign = other.Issue();
  pollingtest::VendorServer untrusted(
      clock, [](const Seen&) { return JSON(200, "{}"); }, &foreign);
  EXPECT_EQ(failure(untrusted.URL("/")), "TLS certificate verification failed");
  std::string closed;
  {
    pollingtest::VendorServer gone(clock, [](const Seen&) { return JSON(200, "{}"); });
    // The URL is taken while the server runs. The block then destroys the server, so nothing
    // listens on that port and the dial itself fails.
    closed = gone.URL("/");
  }
  EXPECT_EQ(failure(closed), "network error (dial)");
  EXPECT_EQ(TransportError(base::Error(base::ErrDeadlineExceeded)), "timeout");
  // An error that fits no known kind is not quoted, because its text might contain details of the
  // request.
  EXPECT_EQ(TransportError(base::Error("anything else")), "request error (details not logged)");
}

}  // namespace
}  // namespace vrx_onepassword
