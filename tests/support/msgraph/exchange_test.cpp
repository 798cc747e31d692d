// The Graph exchange: interval URLs, midpoints, continuation links and Retry-After as pure
// functions, and the token and page exchanges against a loopback server, under both ways of
// judging a refusal.
#include "support/msgraph/exchange.h"

#include <gtest/gtest.h>

#include <mutex>

#include "base/timefmt.h"
#include "test_server.h"

namespace msgraph {
namespace {

using nettest::TestHTTPServer;
using nettest::TestRequest;

// Checks Graph access in two layers: pure functions are compared with worked values, then Exchange
// is run against a loopback server. In the second layer a test sets the server's next answer,
// makes a token or page call, and reads the outcome, the retry wait and sometimes the recorded
// request. The error ids here are handed to Exchange by address, and a failure is identified by
// asking which of them it matches. An answer stays in force until it is replaced, so the order of
// setting and calling matters.
constexpr base::ErrorId kUnavailable{"unavailable"};
constexpr base::ErrorId kRejected{"rejected"};
constexpr base::ErrorId kInvalid{"invalid"};
constexpr base::ErrorId kThrottled{"throttled: unavailable"};

// Dereferences without checking, so it is only for literals that parse.
int64_t at(std::string_view rfc3339) { return *ParseTime(rfc3339); }

net::Url url(std::string_view s) { return *net::Url::Parse(s); }

TEST(GraphTime, FilterTextAndSaturation) {
  // The text has seven decimals, a grain of 100 ns. The digits 89 are cut off, not rounded:
  // rounding would end in 568.
  EXPECT_EQ(FilterTime(at("2024-03-05T14:07:09.123456789Z")), "2024-03-05T14:07:09.1234567Z");
  EXPECT_EQ(FilterTime(0), "1970-01-01T00:00:00.0000000Z");
  // Before the epoch the floor goes down, not toward zero.
  EXPECT_EQ(FilterTime(-1), "1969-12-31T23:59:59.9999999Z");
  // The offset is applied, so both spellings give the same instant.
  EXPECT_EQ(ParseTime("2024-03-05T15:07:09+01:00"), at("2024-03-05T14:07:09Z"));
  // Years a nanosecond count cannot hold read, saturated, instead of failing or wrapping.
  EXPECT_EQ(ParseTime("0001-01-01T00:00:00Z"), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(ParseTime("9999-12-31T23:59:59.9999999Z"), std::numeric_limits<int64_t>::max());
  // A month of 13 is malformed and fails, unlike a well-formed year that is merely out of range.
  EXPECT_FALSE(ParseTime("2024-13-01T00:00:00Z"));
  EXPECT_FALSE(ParseTime("yesterday"));
  // Sums stop at the limits of 64 bits, since signed overflow would be undefined behaviour.
  EXPECT_EQ(SatAdd(std::numeric_limits<int64_t>::max(), 100), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(SatAdd(std::numeric_limits<int64_t>::min(), -1), std::numeric_limits<int64_t>::min());
}

TEST(GraphWindow, URLKeepsItsQueryAndSortsKeys) {
  const int64_t a = at("2024-01-01T00:00:00Z");
  // The end lies 150 ns past the five minutes and is written as .0000001, floored to the 100 ns
  // grain.
  const int64_t b = at("2024-01-01T00:05:00.00000015Z");
  // The filter takes the start with ge and the end with lt, so two adjoining windows share a bound
  // without both claiming a record on it. The query already in the URL is kept and sorted among
  // the new keys: $filter, $top, then tenant.
  EXPECT_EQ(WindowURL(url("https://graph.example/v1.0/security/alerts_v2?tenant=x"),
                      "createdDateTime", a, b, {{"$top", {"1000"}}}),
            "https://graph.example/v1.0/security/alerts_v2?%24filter=createdDateTime+ge+2024-01-"
            "01T00%3A00%3A00.0000000Z+and+createdDateTime+lt+2024-01-01T00%3A05%3A00.0000001Z&%"
            "24top=1000&tenant=x");
  // A window of 100 ns is the narrowest whose two bounds still differ once written.
  EXPECT_EQ(WindowURL(url("http://127.0.0.1:8/v1.0/auditLogs/signIns"), "createdDateTime", a,
                      a + 100, {{"$orderby", {"createdDateTime asc"}}}),
            "http://127.0.0.1:8/v1.0/auditLogs/signIns?%24filter=createdDateTime+ge+2024-01-"
            "01T00%3A00%3A00.0000000Z+and+createdDateTime+lt+2024-01-01T00%3A00%3A00.0000001Z&%"
            "24orderby=createdDateTime+asc");
}

// The midpoint is floored to 100 ns, the grain of the filter text, and must lie above the start,
// or the first half would be empty. For 0..200 it is 100. The widest range has its middle at -0.5,
// which floors to -100; working it out as end minus start would overflow.
TEST(GraphWindow, SplitPoints) {
  struct Case {
    int64_t a, end;
    Split::Outcome want;
    int64_t at;
  } cases[] = {
      {0, 100, Split::kTooShort, 0},
      {0, 50, Split::kTooShort, 0},
      {0, 101, Split::kNoMidpoint, 0},  // 50 floors to 0
      {0, 200, Split::kAt, 100},
      {0, 300'000'000'000, Split::kAt, 150'000'000'000},
      {-300, 300, Split::kAt, 0},
      {-301, 0, Split::kAt, -200},  // -150.5 floors to -200, still above a
      {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), Split::kAt, -100},
  };
  for (const Case& c : cases) {
    const Split s = SplitPoint(c.a, c.end);
    EXPECT_EQ(s.Result, c.want) << c.a << ".." << c.end;
    // The rows without a midpoint carry 0 only as filler, so At is compared just for kAt.
    if (c.want == Split::kAt) {
      EXPECT_EQ(s.At, c.at) << c.a << ".." << c.end;
    }
  }
}

// GetPage sends the bearer token to the URL it is given, so a link taken from an answer must stay
// on the collection. Scheme and host ignore case, while the path is compared exactly and the port
// as written. User info, a fragment, credential names in the query in either case, a broken
// percent escape and an oversized link are refused too.
TEST(GraphContinuation, OnlyTheCollectionItself) {
  const net::Url coll = url("https://Graph.Example:443/v1.0/security/alerts_v2");
  struct Case {
    std::string link;
    bool ok;
  } cases[] = {
      {"https://graph.example:443/v1.0/security/alerts_v2?$skiptoken=abc", true},
      {"HTTPS://GRAPH.EXAMPLE:443/v1.0/security/alerts_v2", true},
      {"https://graph.example/v1.0/security/alerts_v2", false},  // the port as written differs
      {"https://other.example:443/v1.0/security/alerts_v2", false},
      {"http://graph.example:443/v1.0/security/alerts_v2", false},
      {"https://graph.example:443/v1.0/security/alerts_v2/", false},
      {"https://graph.example:443/v1.0/Security/alerts_v2", false},
      {"https://u:p@graph.example:443/v1.0/security/alerts_v2", false},
      {"https://graph.example:443/v1.0/security/alerts_v2#x", false},
      {"https://graph.example:443/v1.0/security/alerts_v2?Access_Token=t", false},
      {"https://graph.example:443/v1.0/security/alerts_v2?client_secret=s", false},
      {"https://graph.example:443/v1.0/security/alerts_v2?a=%zz", false},
      {"/v1.0/security/alerts_v2", false},
      {"https:graph.example/v1.0/security/alerts_v2", false},
      {"https://graph.example:443/v1.0/security/alerts_v2?x=" + std::string(65536, 'a'), false},
  };
  for (const Case& c : cases) {
    // Cut to 80 characters so that a failure on the oversized link does not flood the output.
    EXPECT_EQ(ValidContinuation(coll, c.link), c.ok) << c.link.substr(0, 80);
  }
}

TEST(GraphRetryAfter, ThirtyTwoBitSecondsOrADate) {
  // This instant is 22:13:20 GMT on 14 Nov 2023, so the dates below lie ten seconds after and ten
  // seconds before it.
  const base::SysTime now = base::FromUnixSeconds(1'700'000'000);
  using std::chrono::seconds;
  EXPECT_EQ(RetryAfter("5", now), seconds(5));
  EXPECT_EQ(RetryAfter("2147483647", now), seconds(2147483647));  // no cap
  EXPECT_EQ(RetryAfter("2147483648", now), seconds(0));           // beyond 32 bits
  // Negative, unreadable and empty values all give zero, the same result as a date already past,
  // so a caller cannot tell them apart.
  EXPECT_EQ(RetryAfter("-5", now), seconds(0));
  EXPECT_EQ(RetryAfter("soon", now), seconds(0));
  EXPECT_EQ(RetryAfter("", now), seconds(0));
  EXPECT_EQ(RetryAfter("Tue, 14 Nov 2023 22:13:30 GMT", now), seconds(10));
  EXPECT_EQ(RetryAfter("Tue, 14 Nov 2023 22:13:10 GMT", now), seconds(0));  // past
  // The furthest date still saturates rather than wrapping.
  EXPECT_GT(RetryAfter("Fri, 31 Dec 9999 23:59:59 GMT", now), seconds(2147483647));
}

TEST(GraphConfirm, PeriodIsThirtyToThirtyThreeSeconds) {
  // Both values fit 30 s plus the clock's nanoseconds modulo 3 s: 6 s leaves nothing over, and
  // 7.500000001 s leaves 1.500000001 s.
  EXPECT_EQ(ConfirmInterval(base::SysTime(base::Duration(6'000'000'000))),
            std::chrono::seconds(30));
  EXPECT_EQ(ConfirmInterval(base::SysTime(base::Duration(7'500'000'001))),
            std::chrono::nanoseconds(31'500'000'001));
}

// The braces are filled in order: the item, then for NoTime the field's name and the value found.
PageTexts texts() {
  return {.Shape = "not a page",
          .NoID = "item {} has no valid id",
          .NoTime = "item {} has no valid {} (got {})"};
}

TEST(GraphPage, Checks) {
  const net::Url coll = url("https://g.example/v1.0/x");
  // Builds a Page by hand, without Exchange, so CheckPage is tested alone. The text must be a JSON
  // array of objects.
  auto page = [](std::string_view json) {
    Page p;
    base::Value v = *base::ParseJSON(json);
    p.HasValue = true;
    for (auto& item : v.get_array()) p.Items.emplace_back(std::move(item.get_object()));
    return p;
  };
  struct Case {
    std::string items;
    std::optional<std::string> want;
  } cases[] = {
      {R"([{"id":"a","t":"2024-01-01T00:00:00Z"}])", std::nullopt},
      {R"([{"id":"a","t":"2024-01-01T00:00:00Z"},{"id":""}])", "item 1 has no valid id"},
      {R"([{"id":7}])", "item 0 has no valid id"},
      {R"([{"id":"a"}])", "item a has no valid t (got <nil>)"},
      {R"([{"id":"a","t":"2024-13-01T00:00:00Z"}])",
       "item a has no valid t (got 2024-13-01T00:00:00Z)"},
      {R"([{"id":"a","t":5}])", "item a has no valid t (got 5)"},
  };
  // The id is checked before the time, so an item lacking both is reported for its id. It is then
  // named by its index, from 0, while an item with a valid id is named by that. A missing time
  // reads as <nil>.
  for (const Case& c : cases) EXPECT_EQ(CheckPage(page(c.items), coll, "t", texts()), c.want);

  Page p = page("[]");
  EXPECT_EQ(CheckPage(p, coll, "t", texts()), std::nullopt);
  p.Count = -1;
  EXPECT_EQ(CheckPage(p, coll, "t", texts()), "not a page");
  // The one page is altered step by step, so the bad count is put right before the link is
  // spoiled; otherwise the next refusal would prove nothing about the link.
  p.Count = 0;
  p.Next = "https://elsewhere.example/v1.0/x";
  EXPECT_EQ(CheckPage(p, coll, "t", texts()), "not a page");
  p.Next = "https://g.example/v1.0/x?$skiptoken=1";
  EXPECT_EQ(CheckPage(p, coll, "t", texts()), std::nullopt);
  // The link is valid again here, so what is refused is the absent value array, which is not the
  // same as an empty one.
  p.HasValue = false;
  EXPECT_EQ(CheckPage(p, coll, "t", texts()), "not a page");
  // All 1001 items are sound, which leaves their number as the only thing to refuse.
  std::string many = "[";
  for (int i = 0; i < 1001; ++i)
    many += std::string(i ? "," : "") + R"({"id":"a","t":"2024-01-01T00:00:00Z"})";
  EXPECT_EQ(CheckPage(page(many + "]"), coll, "t", texts()), "not a page");
}

// A Graph stand-in whose answer the test sets; it records what it was asked.
struct Graph {
  // Guards answer, which a test replaces while the server is running. Both are declared before
  // server so that they outlive its handler.
  std::mutex mu;
  std::string answer = TestHTTPServer::Response(200, R"({"value":[]})");
  TestHTTPServer server{[this](const TestRequest&) {
    std::lock_guard<std::mutex> l(mu);
    // Returns a copy made under the lock, the same for any path or method.
    return answer;
  }};
  void Answer(std::string a) {
    std::lock_guard<std::mutex> l(mu);
    answer = std::move(a);
  }
};

// Only the rule and the throttling id vary between tests. With throttled false that id is null,
// and a 429 is then reported as kUnavailable. The secret is a distinctive string so that a leak
// can be found by searching.
Exchange exchange(Rejection r, bool throttled = false) {
  return Exchange({.Errors = {.Unavailable = &kUnavailable,
                              .CredentialsRejected = &kRejected,
                              .PageInvalid = &kInvalid,
                              .Throttled = throttled ? &kThrottled : nullptr},
                   .Refused = r,
                   .RequestTimeout = std::chrono::seconds(10),
                   .ClientSecret = "s3cr3t-value",
                   .Texts = texts()});
}

TEST(GraphExchange, TokenFormAndAnswers) {
  Graph g;
  Exchange ex = exchange(Rejection::kAuthStatuses);
  base::Context ctx;
  // The wait is sent with a 200 to show that it is reported on success as well as on refusal.
  g.Answer(TestHTTPServer::Response(200, R"({"access_token":"tok","expires_in":3599})",
                                    {{"Retry-After", "5"}}));
  Answer<std::string> tok =
      ex.Token(ctx, g.server.URL("/t/oauth2/v2.0/token"), "cid", "https://graph.example/.default");
  ASSERT_TRUE(tok.Result) << tok.Result.error().Text();
  EXPECT_EQ(*tok.Result, "tok");
  EXPECT_EQ(tok.RetryAfter, std::chrono::seconds(5));
  const TestRequest req = g.server.Requests().back();
  EXPECT_EQ(req.Method, "POST");
  EXPECT_EQ(req.Headers.Get("Content-Type"), "application/x-www-form-urlencoded");
  // The fields come in alphabetical order and the scope is form-encoded: its colon and slashes are
  // escaped, its dots are not.
  EXPECT_EQ(req.Body,
            "client_id=cid&client_secret=s3cr3t-value&grant_type=client_credentials&scope=https%"
            "3A%2F%2Fgraph.example%2F.default");

  // No token: a refusal of the credentials for one collector, an invalid page for the other.
  for (auto [rule, kind] : {std::pair{Rejection::kAuthStatuses, &kRejected},
                            std::pair{Rejection::kAny4xx, &kInvalid}}) {
    // An empty token and a missing one must be treated alike, although both come with status 200.
    for (std::string body : {R"({"access_token":""})", R"({"token_type":"Bearer"})"}) {
      g.Answer(TestHTTPServer::Response(200, body));
      Exchange e = exchange(rule);
      Answer<std::string> t = e.Token(ctx, g.server.URL("/token"), "cid", "scope");
      ASSERT_FALSE(t.Result);
      EXPECT_TRUE(t.Result.error().Is(*kind)) << t.Result.error().Text();
      EXPECT_NE(t.Result.error().Text().find(kNoAccessToken), std::string::npos);
    }
  }
}

// The two rules part over 400 and 404. For a page request, kAuthStatuses makes either an invalid
// page and kAny4xx a rejection; a 400 to a token request is a rejection under both. A 429 stays
// unavailable even under kAny4xx, and 302 and 204 are invalid answers whatever the rule.
TEST(GraphExchange, StatusesByRule) {
  Graph g;
  base::Context ctx;
  struct Case {
    int status;
    bool post;
    const base::ErrorId* auth;  // under kAuthStatuses
    const base::ErrorId* any;   // under kAny4xx
  } cases[] = {
      {401, false, &kRejected, &kRejected},       {403, true, &kRejected, &kRejected},
      {400, true, &kRejected, &kRejected},        {400, false, &kInvalid, &kRejected},
      {404, false, &kInvalid, &kRejected},        {429, false, &kUnavailable, &kUnavailable},
      {500, false, &kUnavailable, &kUnavailable}, {503, true, &kUnavailable, &kUnavailable},
      {302, false, &kInvalid, &kInvalid},         {204, false, &kInvalid, &kInvalid},
  };
  for (const Case& c : cases) {
    // The Location matters only for the 302. It names a port where nothing is expected to listen,
    // so following it would turn kInvalid into a transport failure.
    g.Answer(TestHTTPServer::Response(c.status, "{}", {{"Location", "http://127.0.0.1:1/x"}}));
    for (auto [rule, want] :
         {std::pair{Rejection::kAuthStatuses, c.auth}, std::pair{Rejection::kAny4xx, c.any}}) {
      Exchange e = exchange(rule);
      // Takes the error without checking for success, so each row must be a status that fails.
      const base::Error err =
          c.post ? e.Token(ctx, g.server.URL("/token"), "c", "s").Result.error()
                 : e.GetPage(ctx, g.server.URL("/page"), "tok", nullptr).Result.error();
      EXPECT_TRUE(err.Is(*want)) << c.status << (c.post ? " POST: " : " GET: ") << err.Text();
    }
  }
  // A redirect is returned, not followed: one request reached the server per exchange.
  EXPECT_EQ(g.server.Requests().size(), std::size(cases) * 2);
}

TEST(GraphExchange, ThrottledMatchesBothAndKeepsRetryAfter) {
  Graph g;
  base::Context ctx;
  g.Answer(TestHTTPServer::Response(429, "slow down", {{"Retry-After", "7"}}));
  Exchange e = exchange(Rejection::kAuthStatuses, true);
  Answer<Page> a = e.GetPage(ctx, g.server.URL("/page"), "tok", nullptr);
  ASSERT_FALSE(a.Result);
  EXPECT_TRUE(a.Result.error().Is(kThrottled));
  // Matching the general id as well lets a caller that knows only kUnavailable still handle
  // throttling.
  EXPECT_TRUE(a.Result.error().Is(kUnavailable));
  // The wait sits beside Result in the Answer, so it survives when Result holds an error.
  EXPECT_EQ(a.RetryAfter, std::chrono::seconds(7));
}

TEST(GraphExchange, PagesDecodedOrRefused) {
  Graph g;
  base::Context ctx;
  Exchange e = exchange(Rejection::kAuthStatuses);
  // The number is 2^53 + 1, which a double cannot hold: it would come back ending in 992. Writing
  // it out unchanged shows that integers are kept exact.
  g.Answer(TestHTTPServer::Response(
      200,
      R"({"value":[{"id":"a","n":9007199254740993}],"@odata.nextLink":"n","@odata.count":3})"));
  Answer<Page> ok = e.GetPage(ctx, g.server.URL("/page"), "tok", nullptr);
  ASSERT_TRUE(ok.Result) << ok.Result.error().Text();
  ASSERT_EQ(ok.Result->Items.size(), 1u);
  EXPECT_EQ(base::WriteJSON(ok.Result->Items[0].at("n")), "9007199254740993");
  // With no check passed in, the link and the count are handed over as received: n would fail as a
  // continuation, and the count of 3 does not match the single item.
  EXPECT_EQ(ok.Result->Next, "n");
  EXPECT_EQ(ok.Result->Count, 3);
  const TestRequest req = g.server.Requests().back();
  EXPECT_EQ(req.Headers.Get("Authorization"), "Bearer tok");
  EXPECT_EQ(req.Headers.Get("Accept"), "application/json");

  // The bodies go wrong at different depths: the top level, the value, an item, the count, then
  // the syntax. The last holds 16,777,216 spaces and two braces, two bytes over 16 MiB.
  for (std::string body :
       {std::string("[1]"), std::string(R"({"value":{}})"), std::string(R"({"value":[1]})"),
        std::string(R"({"value":[],"@odata.count":"x"})"), std::string("{"),
        std::string(16 << 20, ' ') + "{}"}) {
    g.Answer(TestHTTPServer::Response(200, body));
    Answer<Page> bad = e.GetPage(ctx, g.server.URL("/page"), "tok", nullptr);
    ASSERT_FALSE(bad.Result) << body.substr(0, 40);
    EXPECT_TRUE(bad.Result.error().Is(kInvalid)) << bad.Result.error().Text();
  }
  // Relies on the oversized body still being the server's answer, so it must remain the last one
  // in the loop.
  EXPECT_NE(e.GetPage(ctx, g.server.URL("/page"), "tok", nullptr)
                .Result.error()
                .Text()
                .find("response body exceeds 16 MiB"),
            std::string::npos);

  // The caller's check makes the page invalid, with the answer quoted.
  g.Answer(TestHTTPServer::Response(200, R"({"value":[]})"));
  // This page decodes, so the refusal comes from the lambda alone, and its text is followed by
  // what was received.
  Answer<Page> refused = e.GetPage(ctx, g.server.URL("/page"), "tok",
                                   [](const Page&) { return std::string("no good"); });
  ASSERT_FALSE(refused.Result);
  EXPECT_TRUE(refused.Result.error().Is(kInvalid));
  EXPECT_NE(refused.Result.error().Text().find("no good; received HTTP 200"), std::string::npos);
}

TEST(GraphExchange, EchoedSecretAndTokenAreRedacted) {
  Graph g;
  base::Context ctx;
  Exchange e = exchange(Rejection::kAuthStatuses);
  g.Answer(TestHTTPServer::Response(400, R"({"error":"bad client_secret=s3cr3t-value"})"));
  const std::string t = e.Token(ctx, g.server.URL("/token"), "c", "s").Result.error().Text();
  EXPECT_EQ(t.find("s3cr3t-value"), std::string::npos) << t;
  // The token reaches Exchange only as an argument of this call, so redaction has to cover it as
  // well as the configured secret.
  g.Answer(TestHTTPServer::Response(500, "token was the-bearer-token-123"));
  const std::string p =
      e.GetPage(ctx, g.server.URL("/page"), "the-bearer-token-123", nullptr).Result.error().Text();
  EXPECT_EQ(p.find("the-bearer-token-123"), std::string::npos) << p;
  // The status must remain readable once the token is removed.
  EXPECT_NE(p.find("HTTP 500"), std::string::npos) << p;
}

TEST(GraphExchange, TransportFailureIsUnavailable) {
  base::Context ctx;
  Exchange e = exchange(Rejection::kAny4xx);
  uint16_t port;
  {
    // The server lives just long enough to be given a free port. Leaving the block closes it, so
    // the connection below is refused.
    TestHTTPServer gone([](const TestRequest&) { return std::string(); });
    port = gone.Port();
  }
  Answer<Page> a =
      e.GetPage(ctx, "http://127.0.0.1:" + std::to_string(port) + "/page", "tok", nullptr);
  ASSERT_FALSE(a.Result);
  EXPECT_TRUE(a.Result.error().Is(kUnavailable)) << a.Result.error().Text();
  // A URL that does not parse fails before any connection is tried, and counts as invalid, not
  // unavailable.
  Answer<Page> b = e.GetPage(ctx, "not a url", "tok", nullptr);
  ASSERT_FALSE(b.Result);
  EXPECT_TRUE(b.Result.error().Is(kInvalid)) << b.Result.error().Text();
}

}  // namespace
}  // namespace msgraph
