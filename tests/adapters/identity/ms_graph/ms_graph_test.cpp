/*
 * Runs the Graph adapter against a loopback vendor, a fake clock and a fake sink, then compares
 * the requests the vendor saw and the records the sink admitted with exact expectations. A test
 * first sets the fixture's token or page script, then calls Start, which points the configuration
 * at the loopback server and routes requests to those scripts. It then drives the fake clock until
 * a condition holds or the adapter stops. The scripts run while the adapter is working, so
 * counters they share with the test body are atomic or locked. Waits are measured as differences
 * between the fake times of requests.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "adapters/identity/ms_graph/ms_graph.h"
#include "base/clock.h"
#include "base/timefmt.h"
#include "lib/vrxclient/errors.h"
#include "paged_vendor.h"
#include "support/mscloud/clouds.h"

using namespace std::chrono_literals;
using pollingtest::JSON;
using pollingtest::Reply;
using pollingtest::Seen;

namespace vrx_ms_graph {
namespace {

// Tests search the captured log for this text, so it has to be distinctive enough not to turn up
// there by chance.
constexpr char kSecret[] = "gr-s3cret-8d1c07";
// The path that results when Start joins its "/v1.0" Graph root with the default
// "security/alerts_v2"; a test using another resource would find nothing through Pages().
constexpr char kAlerts[] = "/v1.0/security/alerts_v2";
// Contains the tenant id that Start configures. The routing compares against this path, so
// changing the tenant in one place alone would send token requests to the page script.
constexpr char kToken[] = "/tenant-1/oauth2/v2.0/token";

// The fake clock starts at 15:20:00; items are stamped relative to it.
std::string At(int seconds, const char* fraction = "") {
  // Index 19 is just past the seconds in "2026-03-10T15:20:02Z", so At(2, ".5") puts the fraction
  // before the zone and gives "2026-03-10T15:20:02.5Z".
  return base::FormatRFC3339(*base::ParseRFC3339("2026-03-10T15:20:00Z") +
                             std::chrono::seconds(seconds))
      .insert(19, fraction);
}
// `extra` is pasted in as raw JSON after the time, so it must bring its own leading comma, as in
// `,"n":1`. Nothing is escaped.
std::string Item(const std::string& id, const std::string& at, const std::string& extra = "") {
  return fmt::format(R"({{"id":"{}","createdDateTime":"{}"{}}})", id, at, extra);
}
// Items are raw JSON too, which lets a test put "null" or a broken record into the list. An empty
// `next` leaves the link member out altogether, which marks the last page.
std::string Page(const std::vector<std::string>& items, const std::string& next = "") {
  std::string body = R"({"value":[)";
  for (size_t i = 0; i < items.size(); ++i) body += (i ? "," : "") + items[i];
  body += "]";
  if (!next.empty()) body += R"(,"@odata.nextLink":")" + next + "\"";
  return body + "}";
}

// The vendor: tokens numbered by request, and Graph pages by the test's script.
struct Fixture : pollingtest::PagedVendor {
  // The first token issued is "tok-1", so a renewal shows up both in this count and in the
  // Authorization header of the next page request.
  std::atomic<int> tokens{0};
  std::function<Reply(const Seen&)> token = [this](const Seen&) {
    return JSON(200, fmt::format(R"({{"access_token":"tok-{}","expires_in":3599}})", ++tokens));
  };

  // A harmless answer until Start installs the real routing.
  Fixture() {
    pages = [](const Seen&, int) { return JSON(200, Page({})); };
  }
  // Routes by path: the token endpoint, or the page script, given the page request's number.
  std::function<Reply(const Seen&, int)> graph;
  // Raised before the script runs, and for page requests alone: the first page request is number 1
  // however many tokens were fetched before it.
  std::atomic<int> graphCalls{0};
  // Set `graph` before calling this, because an empty std::function throws when the first page is
  // asked for. A failed assertion in here returns from Start but not from the calling test, and
  // leaves `started` empty.
  void Start(const std::string& url = "security/alerts_v2") {
    pages = [this](const Seen& s, int) {
      return s.Path == kToken ? token(s) : graph(s, ++graphCalls);
    };
    MsGraphConfig c;
    log.Attach(c.ClientOptions);
    c.TenantID = "tenant-1";
    c.ClientID = "client-1";
    c.ClientSecret = kSecret;
    c.URL = url;
    c.LoginEndpoint = server.URL("/");
    c.GraphEndpoint = server.URL("/v1.0");
    // The adapter owns the view it is given, while the fixture keeps `sink` to script outcomes and
    // to read what was admitted.
    auto s =
        NewMsGraphAdapterWithSink(base::Context(clock), std::make_unique<fakes::FakeView>(sink), c);
    ASSERT_TRUE(s) << s.error().Text();
    started = std::move(*s);
  }
  std::vector<Seen> Pages() { return server.To(kAlerts); }
  // The order is that of admission, so comparing the result with a list checks order and
  // duplicates at once.
  std::vector<std::string> Ids() {
    std::vector<std::string> out;
    for (const base::Value& r : sink->Admitted()) out.emplace_back(r.at("id").as_string());
    return out;
  }
  // The limit is not fake time: the test of an hour's failure passes 60s and still expects more
  // than an hour to go by on the clock.
  bool StoppedBy(std::chrono::seconds limit = 20s) {
    return pollingtest::RunUntil(
        clock, [&] { return started->Stopped->IsClosed(); }, 1s, limit);
  }
};

TEST(MsGraph, FilterPagingRetriesAndWatermarkShipEachItemOnceAndExactly) {
  Fixture f;
  std::mutex mu;
  int page2 = 0;
  const std::string next = f.server.URL(std::string(kAlerts) + "?$skiptoken=p2");
  f.graph = [&](const Seen& s, int) {
    std::lock_guard<std::mutex> lock(mu);
    const bool second = s.Query.count("$skiptoken") > 0;
    // The failed cycle takes four requests (page 1 and three tries of page 2), the next two, and a
    // repeat of it two more. That makes eight, so the changed answer comes only after the
    // watermark has moved.
    if (f.Pages().size() > 8) {
      // A later cycle: an item at the watermark instant with a new id, and the one already seen.
      return JSON(200, Page({Item("b", At(2, ".5")), Item("d", At(2, ".5")), Item("a", At(1))}));
    }
    // Page 1 succeeds in the cycle that then fails on page 2, so "a" is listed again by the next
    // cycle and must not be shipped twice.
    if (!second) return JSON(200, Page({Item("a", At(1), R"(,"n":9007199254740993)")}, next));
    if (++page2 <= 3) return JSON(503, R"({"error":"busy"})");
    // "c" is older than "b" but listed after it. It still has to ship, so the watermark may not
    // advance to "b" in the middle of a cycle.
    return JSON(200, Page({Item("b", At(2, ".5")), Item("c", At(2))}));
  };
  // The resource brings a leading slash, unescaped spaces and its own filter and page size, which
  // must survive the adapter's additions.
  f.Start("/security/alerts_v2?$filter=severity eq 'high'&$top=2");
  ASSERT_TRUE(pollingtest::RunUntil(
      f.clock, [&] { return f.Ids().size() >= 4; }, 1s))
      << f.log.All();

  EXPECT_EQ(f.Ids(), (std::vector<std::string>{"a", "b", "c", "d"}));
  // This is 2^53 + 1, which a double cannot hold: it would round to 9007199254740992. The check
  // fails if the number passes through floating point on its way to the sink.
  EXPECT_EQ(f.sink->Admitted()[0].at("n").to_number<uint64_t>(), 9007199254740993u);
  EXPECT_TRUE(f.sink->Admitted()[0].at("n").is_int64() ||
              f.sink->Admitted()[0].at("n").is_uint64());

  const std::vector<Seen> reqs = f.Pages();
  ASSERT_GE(reqs.size(), 9u);
  // The first poll comes one interval after the start; the watermark is the start.
  EXPECT_EQ(reqs[0].At, *base::ParseRFC3339("2026-03-10T15:20:30Z"));
  // The parentheses keep a configured filter containing "or" from binding wrongly to the added
  // condition. "ge" includes the watermark instant itself, so late arrivals with that time are
  // found and known ids have to be dropped by the adapter.
  EXPECT_EQ(reqs[0].Query.at("$filter")[0],
            "(severity eq 'high') and (createdDateTime ge 2026-03-10T15:20:00.0000000Z)");
  EXPECT_EQ(reqs[0].Query.at("$top")[0], "2");
  // Three tries of page 2, waiting 1 s and 2 s; then the cycle again after the interval.
  EXPECT_EQ(reqs[2].At - reqs[1].At, 1s);
  EXPECT_EQ(reqs[3].At - reqs[2].At, 2s);
  EXPECT_EQ(reqs[4].At - reqs[3].At, 30s);
  // The failed cycle starts over from page 1 and does not resume at the page that failed.
  EXPECT_EQ(reqs[4].Query.count("$skiptoken"), 0u);
  // The cycle after the watermark moved filters from the newest item time.
  EXPECT_EQ(reqs.back().Query.at("$filter")[0],
            "(severity eq 'high') and (createdDateTime ge 2026-03-10T15:20:02.5000000Z)");
  EXPECT_EQ(reqs.back().Req.Headers.Get("Authorization").value_or("").substr(0, 11), "Bearer tok-");

  const std::vector<Seen> tok = f.server.To(kToken);
  ASSERT_FALSE(tok.empty());
  EXPECT_EQ(tok[0].Req.Method, "POST");
  // The scope names the public Graph host although the root is a loopback address, because
  // GraphScope falls back to it for hosts it does not know.
  EXPECT_EQ(
      tok[0].Req.Body,
      std::string("client_id=client-1&client_secret=") + kSecret +
          "&grant_type=client_credentials&scope=https%3A%2F%2Fgraph.microsoft.com%2F.default");
  EXPECT_EQ(f.log.Warnings().size(), 3u) << f.log.All();  // two waits, one failed cycle
  EXPECT_TRUE(f.log.Errors().empty()) << f.log.All();
  EXPECT_EQ(f.log.All().find(kSecret), std::string::npos);
}

// With one refusal the second token gets the page; with two, the renewed token is refused as well
// and the adapter must stop without a third try.
TEST(MsGraph, A401RenewsTheTokenOncePerPageAndASecondStopsTheAdapter) {
  for (const int refusals : {1, 2}) {
    SCOPED_TRACE(refusals);
    Fixture f;
    f.graph = [&](const Seen&, int n) {
      if (n <= refusals) return JSON(401, R"({"error":"expired"})");
      return JSON(200, Page({Item("a", At(1))}));
    };
    f.Start();
    if (refusals == 1) {
      ASSERT_TRUE(pollingtest::RunUntil(f.clock, [&] { return f.Ids().size() == 1; }));
      EXPECT_EQ(f.tokens, 2);
      EXPECT_EQ(f.Pages()[1].Req.Headers.Get("Authorization").value_or(""), "Bearer tok-2");
      EXPECT_TRUE(f.log.Errors().empty()) << f.log.All();
    } else {
      ASSERT_TRUE(f.StoppedBy());
      ASSERT_EQ(f.log.Errors().size(), 1u);
      // rfind with position 0 can match only at the start, so comparing it with 0 is a prefix
      // test.
      EXPECT_EQ(f.log.Errors()[0].rfind(
                    "Graph authentication or configuration failure: HTTP 401 Unauthorized", 0),
                0u)
          << f.log.Errors()[0];
      EXPECT_EQ(f.Pages().size(), 2u);
    }
  }
}

// A null member of a case means the default script. The second server must stay unasked: a
// redirect and a next link both point to it, and following either would carry the bearer token to
// another origin.
TEST(MsGraph, FatalAnswersStopTheAdapterWithOneRedactedError) {
  struct Case {
    const char* name;
    std::function<Reply(const Seen&)> token;
    std::function<Reply(const Seen&, int)> graph;
    const char* error;
  };
  pollingtest::VendorServer elsewhere(base::Clock::Real(),
                                      [](const Seen&) { return JSON(200, Page({})); });
  const std::string foreign = elsewhere.URL(std::string(kAlerts) + "?$skiptoken=x");
  const Case cases[] = {
      {"token refused, quoting the secret",
       [](const Seen&) {
         return JSON(400, std::string(R"({"error":"invalid_client","echo":")") + kSecret + "\"}");
       },
       nullptr, "fetching token: Graph authentication or configuration failure: HTTP 400"},
      {"forbidden", nullptr, [](const Seen&, int) { return JSON(403, "{}"); },
       "Graph authentication or configuration failure: HTTP 403"},
      {"redirect", nullptr,
       [&](const Seen&, int) {
         return Reply{nettest::TestHTTPServer::Response(302, "", {{"Location", foreign}})};
       },
       "Graph authentication or configuration failure: HTTP 302"},
      {"foreign next link", nullptr,
       [&](const Seen&, int) { return JSON(200, Page({Item("a", At(1))}, foreign)); },
       "Graph continuation must use the configured origin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (c.token) f.token = c.token;
    f.graph = c.graph ? c.graph : [](const Seen&, int) { return JSON(200, Page({})); };
    f.Start();
    ASSERT_TRUE(f.StoppedBy());
    ASSERT_EQ(f.log.Errors().size(), 1u) << f.log.All();
    EXPECT_EQ(f.log.Errors()[0].rfind(c.error, 0), 0u) << f.log.Errors()[0];
    EXPECT_EQ(f.log.All().find(kSecret), std::string::npos) << f.log.All();
  }
  // Checked after the loop, so it covers the redirect and the foreign link together.
  EXPECT_EQ(elsewhere.Requests().size(), 0u);
}

TEST(MsGraph, RetryAfterIsHonouredUpToFifteenMinutes) {
  struct Case {
    std::string header;
    base::Duration wait;
  };
  // 5000 is over the cap of 900 s, the long number does not fit in 64 bits, and the date is
  // decades ahead of the fake clock, so these three wait 900 s. "soon" is neither a number nor a
  // date and falls back to the first ordinary delay of 1 s.
  const Case cases[] = {{"120", 120s},
                        {"5000", 900s},
                        {"99999999999999999999999", 900s},
                        {"Wed, 21 Oct 2099 07:28:00 GMT", 900s},
                        {"soon", 1s}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    Fixture f;
    f.graph = [&](const Seen&, int n) {
      if (n == 1) return JSON(429, "{}", {{"Retry-After", c.header}});
      return JSON(200, Page({}));
    };
    f.Start();
    ASSERT_TRUE(pollingtest::RunUntil(f.clock, [&] { return f.graphCalls >= 2; }));
    const std::vector<Seen> reqs = f.Pages();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].At - reqs[0].At, c.wait);
  }
}

// No fetch ever succeeds here, so the hour counts from the start at 15:20:00. The last request
// must fall after 16:20:00 and before 16:21:00.
TEST(MsGraph, FailuresForMoreThanAnHourStopTheAdapter) {
  Fixture f;
  f.graph = [](const Seen&, int) { return JSON(503, "{}"); };
  f.Start();
  ASSERT_TRUE(f.StoppedBy(60s));
  ASSERT_EQ(f.log.Errors().size(), 1u);
  EXPECT_EQ(f.log.Errors()[0].rfind("Graph request failure interval exceeded: request failed more "
                                    "than one hour after the last successful Graph fetch: ",
                                    0),
            0u)
      << f.log.Errors()[0];
  const base::Duration lasted = f.Pages().back().At - *base::ParseRFC3339("2026-03-10T15:20:00Z");
  EXPECT_GT(lasted, 1h);
  EXPECT_LT(lasted, 1h + 1min);
}

TEST(MsGraph, MalformedItemsAreCountedAndOlderOnesSkipped) {
  Fixture f;
  f.graph = [](const Seen&, int) {
    // The five malformed ones have no id, a numeric id, an unreadable time, no object at all, and
    // a blank id. "old" is one second before the watermark and is dropped without being counted.
    // "ok" is 15:20:01.123456789 in UTC, so it must be compared as an instant and not as text.
    return JSON(
        200, Page({R"({"createdDateTime":"2026-03-10T15:20:01Z"})",
                   R"({"id":7,"createdDateTime":"2026-03-10T15:20:01Z"})", Item("x", "yesterday"),
                   "null", Item("  ", At(1)), Item("old", "2026-03-10T15:19:59Z"),
                   Item("ok", "2026-03-10T17:20:01.123456789+02:00")}));
  };
  f.Start();
  ASSERT_TRUE(pollingtest::RunUntil(f.clock, [&] { return !f.log.Warnings().empty(); }));
  EXPECT_EQ(f.log.Warnings()[0], "skipped 5 malformed Graph record(s)");
  EXPECT_EQ(f.Ids(), std::vector<std::string>{"ok"});
}

TEST(MsGraph, AFailedShipRepeatsTheCycleWithoutShippingEarlierItemsAgain) {
  Fixture f;
  std::atomic<int> ships{0};
  f.sink->Outcome = [&](const fakes::Message&, base::Duration) -> std::optional<base::Error> {
    // The second shipment is "b". The cycle must end there: going on would admit "c" first and
    // give the order a, c, b. The next cycle skips "a" and ships "b" and "c".
    if (++ships == 2) return base::Error("refused");
    return std::nullopt;
  };
  f.graph = [](const Seen&, int) {
    return JSON(200, Page({Item("a", At(1)), Item("b", At(2)), Item("c", At(3))}));
  };
  f.Start();
  ASSERT_TRUE(pollingtest::RunUntil(f.clock, [&] { return f.Ids().size() >= 3; }));
  EXPECT_EQ(f.Ids(), (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_FALSE(f.log.Warnings().empty());
  EXPECT_EQ(f.log.Warnings()[0], "retryable Graph failure: shipping record: refused");
}

// A closed client is no failure of the vendor: the adapter stops without an error and without
// asking for the page again.
TEST(MsGraph, AClosedClientEndsCollectionQuietly) {
  Fixture f;
  f.sink->Outcome = [](const fakes::Message&, base::Duration) -> std::optional<base::Error> {
    return base::Error(vrxclient::ErrClientClosed);
  };
  f.graph = [](const Seen&, int) { return JSON(200, Page({Item("a", At(1))})); };
  f.Start();
  ASSERT_TRUE(f.StoppedBy());
  EXPECT_TRUE(f.log.Errors().empty()) << f.log.All();
  EXPECT_EQ(f.Pages().size(), 1u);
}

TEST(MsGraph, CloseDuringAHungRequestIsPrompt) {
  // Declared before the fixture so that it is destroyed after the server whose handler may still
  // be waiting on it.
  pollingtest::Gate gate;
  Fixture f;
  f.graph = [&](const Seen&, int) {
    gate.Wait();
    return JSON(200, Page({}));
  };
  f.Start();
  // The count goes up before the script enters the gate, so from here on a request is known to be
  // in flight.
  ASSERT_TRUE(pollingtest::RunUntil(f.clock, [&] { return f.graphCalls >= 1; }));
  EXPECT_TRUE(pollingtest::ClosesPromptly(*f.started->Adapter, gate));
  f.started.reset();
}

TEST(MsGraph, ConfigurationChecksAndCloudScopes) {
  // Validate reports the first problem it meets, so filling in one field at a time also fixes the
  // order of the checks.
  MsGraphConfig c;
  EXPECT_EQ(c.Validate().error().Text(), "client_options: missing oid");
  c.ClientOptions.Identity.Oid = "7e0b2e8c-3f1a-4c55-9a51-2d4f8b1e6a10";
  c.ClientOptions.Identity.InstallationKey = "k";
  c.ClientOptions.Platform = "json";
  EXPECT_EQ(c.Validate().error().Text(), "missing tenant_id");
  c.TenantID = "t";
  EXPECT_EQ(c.Validate().error().Text(), "missing client_id");
  c.ClientID = "c";
  EXPECT_EQ(c.Validate().error().Text(), "missing client_secret");
  c.ClientSecret = "s";
  EXPECT_EQ(c.Validate().error().Text(), "missing url");
  c.URL = "security/alerts_v2";
  EXPECT_TRUE(c.Validate());

  // Known Graph hosts give their own scope, with the host in lower case and port and path removed.
  // An empty, unknown or unreadable root gives the public one.
  const std::pair<const char*, const char*> scopes[] = {
      {"", "https://graph.microsoft.com/.default"},
      {"https://graph.microsoft.com/beta", "https://graph.microsoft.com/.default"},
      {"https://GRAPH.microsoft.us:443/v1.0/", "https://graph.microsoft.us/.default"},
      {"https://dod-graph.microsoft.us/v1.0", "https://dod-graph.microsoft.us/.default"},
      {"https://microsoftgraph.chinacloudapi.cn/v1.0",
       "https://microsoftgraph.chinacloudapi.cn/.default"},
      {"http://127.0.0.1:9/v1.0", "https://graph.microsoft.com/.default"},
      {"::not a url", "https://graph.microsoft.com/.default"},
  };
  for (const auto& [root, scope] : scopes) EXPECT_EQ(mscloud::GraphScope(root), scope) << root;
  // The tenant is one path segment: a space is escaped, and ".." is refused because it would climb
  // out of the segment.
  EXPECT_EQ(*mscloud::TokenURL("http://127.0.0.1:9", "t 1"),
            "http://127.0.0.1:9/t%201/oauth2/v2.0/token");
  EXPECT_FALSE(mscloud::TokenURL("https://login.microsoftonline.com", ".."));
}

}  // namespace
}  // namespace vrx_ms_graph
