/*
 * Checks how one page of the Okta system log is requested and judged, from the pure helpers up to
 * a client talking to a local HTTP server. The first tests feed tables of literals to the
 * endpoint, link, delay and redirect functions. The last one scripts a server with one answer per
 * case and expects either a page with its next link or an error with a kind, a reason and a delay.
 * Running through all of it is one rule: the API key goes only to the configured host, so links
 * elsewhere and redirects are refused with an explanation.
 */
#include "adapters/identity/okta/okta_page.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/timefmt.h"
#include "net/test_server.h"

namespace vrx_okta {
namespace {

using namespace std::chrono_literals;
using nettest::TestHTTPServer;
using nettest::TestRequest;

// Dereferences the parse result unchecked, so pass only literals that parse.
net::Url url(std::string_view s) { return *net::Url::Parse(s); }

// Accepted addresses come back with scheme and host in lower case, an explicit port kept and the
// log path appended, with or without a trailing slash. User info, a path, a query, a fragment,
// another scheme or a missing host is refused. The error text is the same for each refusal, so a
// password typed into the address is not repeated in it.
TEST(OktaEndpoint, TakesOnlyAnOrganizationAddress) {
  for (const auto& [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"https://acme.okta.com", "https://acme.okta.com/api/v1/logs"},
           {"https://acme.okta.com/", "https://acme.okta.com/api/v1/logs"},
           {"HTTPS://Acme.okta.com:8443", "https://acme.okta.com:8443/api/v1/logs"},
           {"http://localhost:8080", "http://localhost:8080/api/v1/logs"},
       }) {
    auto e = OktaEndpoint(in);
    ASSERT_TRUE(e.has_value()) << in;
    EXPECT_EQ(e->String(), want);
  }
  for (const char* bad : {"", "acme.okta.com", "ftp://acme.okta.com", "https://u:p@acme.okta.com",
                          "https://acme.okta.com/api", "https://acme.okta.com?x=1",
                          "https://acme.okta.com/#f", "https://"}) {
    auto e = OktaEndpoint(bad);
    ASSERT_FALSE(e.has_value()) << bad;
    EXPECT_EQ(e.error().Text(), "invalid okta endpoint");
  }
}

TEST(OktaContinuation, FollowsOnlyLogLinksOfTheConfiguredHost) {
  const net::Url ep = *OktaEndpoint("https://acme.okta.com");
  EXPECT_EQ(CanonicalHost(url("https://ACME.okta.com.:443/x")), CanonicalHost(ep));
  EXPECT_EQ(CanonicalHost(url("http://h:80/")), "h:");
  EXPECT_EQ(CanonicalHost(url("https://[::1]:8443/")), "[::1]:8443");
  // nullopt means the link may be followed. The host is judged before the scheme, so an http link
  // with port 443 fails as another host. In the query, "after" is free, "sortOrder" may be empty
  // or ASCENDING, and "until" is refused even when empty, since it would bound the log being
  // followed.
  const std::vector<std::pair<std::string, std::optional<PageReason>>> cases = {
      {"https://acme.okta.com/api/v1/logs?after=abc&sortOrder=ASCENDING", std::nullopt},
      {"https://ACME.okta.com.:443/api/v1/logs?after=abc", std::nullopt},
      {"https://acme.okta.com/api/v1/logs?after=1&sortOrder=", std::nullopt},
      {"https://evil.example/api/v1/logs?after=abc", kReasonLinkHost},
      {"https://acme.okta.com:444/api/v1/logs?after=abc", kReasonLinkHost},
      {"/api/v1/logs?after=abc", kReasonLinkHost},
      {"http://acme.okta.com:443/api/v1/logs", kReasonLinkHost},  // 443 is no default for http
      {"https://acme.okta.com/api/v1/logs/../users", kReasonLinkInvalid},
      {"https://acme.okta.com/api/v1/logs?after=1&until=2", kReasonLinkInvalid},
      {"https://acme.okta.com/api/v1/logs?until=", kReasonLinkInvalid},
      {"https://acme.okta.com/api/v1/logs?sortOrder=DESCENDING", kReasonLinkInvalid},
      {"https://acme.okta.com/api/v1/logs?Authorization=x", kReasonLinkInvalid},
      {"https://acme.okta.com/api/v1/logs?after=1&API_KEY=x", kReasonLinkInvalid},
      {"https://acme.okta.com/api/v1/logs?after=1#frag", kReasonLinkInvalid},
      {"https://u@acme.okta.com/api/v1/logs", kReasonLinkInvalid},
      {"https:acme.okta.com/api/v1/logs", kReasonLinkInvalid},
      {"https://acme.okta.com/api/v1/logs?after=%zz", kReasonLinkInvalid},
  };
  for (const auto& [link, want] : cases) EXPECT_EQ(ValidateContinuation(ep, link), want) << link;
  // Port 8443 is a default for neither scheme, so both sides have the same canonical host and only
  // the scheme check is left to refuse the link.
  const net::Url port = *OktaEndpoint("https://acme.okta.com:8443");
  EXPECT_EQ(ValidateContinuation(port, "http://acme.okta.com:8443/api/v1/logs"),
            kReasonLinkInvalid);  // the same host under another scheme
}

TEST(OktaLinkHeader, FindsTheOneNextLink) {
  using V = std::vector<std::string>;
  // A comma inside the brackets or inside a quoted string does not split the value. Parameter
  // names ignore case, rel holds a space-separated list in which "next" may be one word, and a
  // trailing semicolon is tolerated.
  const std::vector<std::pair<V, std::string>> good = {
      {{"<https://a/self>; rel=\"self\"", "<https://a/next>; rel=\"next\""}, "https://a/next"},
      {{"<https://a/self>; rel=\"self\", <https://a/n?x=1,2>; rel=next"}, "https://a/n?x=1,2"},
      {{"<https://a/n>; REL=\"prev next\"; title=\"a, \\\"b\\\"\""}, "https://a/n"},
      {{"<https://a/n> ; rel=next;"}, "https://a/n"},
  };
  for (const auto& [values, want] : good) {
    auto got = NextLink(values);
    ASSERT_TRUE(got.has_value()) << values[0];
    EXPECT_EQ(*got, want);
  }
  // Anything ambiguous or malformed yields no link at all, even when a usable next link comes
  // first. A trailing comma is refused although a trailing semicolon is not, and "nextpage" shows
  // that rel words are compared whole.
  const std::vector<V> bad = {
      {},
      {"<https://a/self>; rel=self"},
      {"<https://a/1>; rel=next", "<https://a/2>; rel=next"},  // two next links
      {"<https://a/1>; rel=next; title=\"open"},               // unterminated quote
      {"<https://a/1; rel=next"},                              // unterminated bracket
      {"<>; rel=next"},
      {"https://a/1; rel=next"},
      {"<https://a/1> rel=next"},
      {"<https://a/1>; rel=next; rel=self"},  // a parameter twice
      {"<https://a/1>; rel=next,"},           // an empty part
      {"<https://a/1>; rel=nextpage"},
  };
  for (const auto& values : bad) {
    // The first case has no values, so values[0] may not be read for its message.
    EXPECT_FALSE(NextLink(values).has_value()) << (values.empty() ? "" : values[0]);
  }
}

TEST(OktaRateDelay, WaitsForTheResetOnlyNearTheLimit) {
  // The clock stands 250 ms past a full second while the header counts whole seconds, so a reset
  // 100 s later must give 99.75 s.
  const base::SysTime now = base::FromUnixSeconds(1767225600) + 250ms;
  const std::string reset = std::to_string(1767225600 + 100);
  auto delay = [&](std::vector<std::pair<std::string, std::string>> h) {
    net::HeaderList l;
    for (auto& [k, v] : h) l.Add(k, v);
    return RateDelay(l, now);
  };
  // The wait begins when a tenth of the limit or less remains: 60 of 600 waits, 61 of 600 does
  // not.
  EXPECT_EQ(delay({{"X-Rate-Limit-Limit", "600"},
                   {"X-Rate-Limit-Remaining", "60"},
                   {"X-Rate-Limit-Reset", reset}}),
            100s - 250ms);
  EXPECT_EQ(delay({{"X-Rate-Limit-Limit", "600"},
                   {"X-Rate-Limit-Remaining", "61"},
                   {"X-Rate-Limit-Reset", reset}}),
            0s);
  // Without a limit header there is no tenth to compute, so the wait begins at 1 remaining.
  // Without a remaining header, as in the third check here, there is no wait.
  EXPECT_EQ(delay({{"X-Rate-Limit-Remaining", "1"}, {"X-Rate-Limit-Reset", reset}}), 100s - 250ms);
  EXPECT_EQ(delay({{"X-Rate-Limit-Remaining", "2"}, {"X-Rate-Limit-Reset", reset}}), 0s);
  EXPECT_EQ(delay({{"X-Rate-Limit-Limit", "600"}, {"X-Rate-Limit-Reset", reset}}), 0s);
  // A reset that has already passed, here by 250 ms, or that is no number falls back to 30 s, so
  // an exhausted limit still causes a pause.
  EXPECT_EQ(delay({{"X-Rate-Limit-Remaining", "0"}, {"X-Rate-Limit-Reset", "1767225600"}}), 30s);
  EXPECT_EQ(delay({{"X-Rate-Limit-Remaining", "0"}, {"X-Rate-Limit-Reset", "soon"}}), 30s);
  // A reset far beyond what nanoseconds hold waits "for ever", never a negative time.
  EXPECT_EQ(delay({{"X-Rate-Limit-Remaining", "0"},
                   {"X-Rate-Limit-Reset", std::to_string(std::numeric_limits<int64_t>::max())}}),
            base::kMaxDuration);
}

TEST(OktaRetryAfter, SecondsOrAnHTTPDate) {
  const base::SysTime now = *base::ParseRFC3339("1994-11-06T08:48:07Z");
  // Whole seconds count up to 2147483647; one more gives zero, like any other unusable value, so a
  // caller cannot tell "0" from nonsense. Dates are accepted in the three HTTP forms, must exist
  // and must be in GMT: 08:49:37 is 90 s after 08:48:07. The year 9999 lies some 8000 years ahead,
  // more than 64-bit nanoseconds can hold, hence the saturated value.
  const std::vector<std::pair<std::string, base::Duration>> cases = {
      {"120", 120s},
      {"0", 0s},
      {"2147483647", std::chrono::seconds(2147483647)},
      {"2147483648", 0s},
      {"-1", 0s},
      {"1.5", 0s},
      {"Sun, 06 Nov 1994 08:49:37 GMT", 90s},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 90s},
      {"Sun Nov  6 08:49:37 1994", 90s},
      {"Sun, 06 Nov 1994 08:40:00 GMT", 0s},  // past
      {"Sun, 06 Nov 1994 08:49:37 CET", 0s},
      {"Sun, 31 Nov 1994 08:49:37 GMT", 0s},
      {"Fri, 31 Dec 9999 23:59:59 GMT", base::kMaxDuration},
      {"soon", 0s},
      {"", 0s},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(RetryAfter(v, now), want) << v;
}

TEST(OktaRedirect, ExplainsWhyItIsNotFollowed) {
  const net::Url ep = *OktaEndpoint("https://acme.okta.com");
  const net::Url http = *OktaEndpoint("http://acme.okta.com");
  auto detail = [](const net::Url& e, const std::string& loc) {
    net::HTTPResponse r;
    r.Status = 302;
    // An empty string adds no header, so the first check covers a missing Location.
    if (!loc.empty()) r.Headers.Add("Location", loc);
    return RedirectDetail(e, e, r);
  };
  EXPECT_EQ(detail(ep, ""),
            std::make_pair(kReasonStatus, std::string("redirect without a usable target refused")));
  // Only scheme and host of the target are quoted; its path is left out of the message.
  EXPECT_EQ(detail(ep, "https://login.example/x"),
            std::make_pair(kReasonRedirectOtherHost,
                           std::string("redirect to another host, https://login.example, "
                                       "refused; redirects are never followed, set the adapter "
                                       "URL to the Okta organization address")));
  // Port 80 is no default for https, so it stays in the canonical host and differs from the http
  // endpoint, whose default port is dropped.
  EXPECT_EQ(detail(http, "https://acme.okta.com:80/x").first, kReasonRedirectOtherHost);
  // Both default ports are dropped, so this is the same host under another scheme, and the message
  // can name the exact URL to configure.
  EXPECT_EQ(detail(http, "https://acme.okta.com/").second,
            "redirect to https://acme.okta.com (same host) refused; redirects are never "
            "followed, set the adapter URL to https://acme.okta.com");
  EXPECT_EQ(detail(ep, "/login").second,
            "redirect to another page on the same host refused; redirects are never followed, is "
            "the adapter URL the Okta organization address?");
}

// One scripted answer per request, the last one repeated.
struct Okta {
  // Must hold at least one answer before a request arrives: with none, size() - 1 wraps round and
  // the index runs past the end.
  std::vector<std::string> answers;
  size_t next = 0;
  // Guards answers and next, which the test replaces between requests and the handler reads.
  std::mutex mu;
  // Declared last, so it is built after the members its handler uses and destroyed before them.
  TestHTTPServer server{[this](const TestRequest&) {
    std::lock_guard lk(mu);
    const std::string& a = answers[std::min(next, answers.size() - 1)];
    ++next;
    return a;
  }};
  std::string Base() { return "http://127.0.0.1:" + std::to_string(server.Port()); }
};

const std::string kKey = "00Qk-s3cr3t-Ap1-t0ken-9f8e7d";

TEST(OktaPageClient, SortsEveryAnswer) {
  Okta okta;
  const std::string base = okta.Base();
  const std::string logs = base + "/api/v1/logs";
  const std::string next = "<" + logs + "?after=2&sortOrder=ASCENDING>; rel=\"next\"";
  std::string thousandAndOne = "[";
  for (int i = 0; i < 1001; ++i) thousandAndOne += std::string(i ? "," : "") + "{}";
  thousandAndOne += "]";
  // The same 400 body serves two cases: with "after" in the requested URL it means a rejected
  // continuation, without it a bad request.
  const std::string expired = R"({"errorCode":"E0000001","errorSummary":"after expired"})";
  struct Case {
    std::string name, answer, url;
    const base::ErrorId* kind = nullptr;  // none: a page
    PageReason reason = kReasonNone;
    base::Duration delay{0};
  };
  using TR = TestHTTPServer;
  // Bodies that are no log page still carry a valid next link, so that only the body can be at
  // fault. The last case has an empty answer because its URL must be refused before anything is
  // sent.
  const std::vector<Case> cases = {
      {"page", TR::Response(200, R"([{"uuid":"a","n":1},{"uuid":"b"}])", {{"Link", next}}), logs},
      {"401 echoing the key",
       TR::Response(401, R"({"errorSummary":"Invalid token provided: SSWS )" + kKey + "\"}"), logs,
       &ErrCredentialsRejected},
      {"429", TR::Response(429, "slow down", {{"Retry-After", "120"}}), logs, &ErrRequestRetry,
       kReasonNone, 120s},
      {"expired continuation", TR::Response(400, expired), logs + "?after=1",
       &ErrContinuationRejected},
      {"400 without after", TR::Response(400, expired), logs, &ErrPageInvalid, kReasonBadRequest},
      {"null", TR::Response(200, "null", {{"Link", next}}), logs, &ErrPageInvalid,
       kReasonNotLogPage},
      {"1001 events", TR::Response(200, thousandAndOne, {{"Link", next}}), logs, &ErrPageInvalid,
       kReasonNotLogPage},
      {"object", TR::Response(200, "{}", {{"Link", next}}), logs, &ErrPageInvalid,
       kReasonNotLogPage},
      {"no next", TR::Response(200, "[]"), logs, &ErrPageInvalid, kReasonLinkHeader},
      {"next elsewhere",
       TR::Response(200, "[]", {{"Link", "<https://evil.example/api/v1/logs>; rel=next"}}), logs,
       &ErrPageInvalid, kReasonLinkHost},
      {"redirect elsewhere", TR::Response(302, "", {{"Location", "https://evil.example/"}}), logs,
       &ErrPageInvalid, kReasonRedirectOtherHost},
      {"404", TR::Response(404, "nope"), logs, &ErrPageInvalid, kReasonNotFound},
      {"418", TR::Response(418, ""), logs, &ErrPageInvalid, kReasonStatus},
      {"too big", TR::Response(200, std::string((16 << 20) + 1, ' ')), logs, &ErrRequestRetry},
      {"link to the users API", "", base + "/api/v1/users", &ErrPageInvalid, kReasonLinkInvalid},
  };
  PageClient client(*OktaEndpoint(base), kKey);
  for (const Case& c : cases) {
    {
      // The lock has to be released before RequestPage, since the handler takes it too and the
      // request would otherwise wait for an answer that cannot come.
      std::lock_guard lk(okta.mu);
      okta.answers = {c.answer};
      okta.next = 0;
    }
    PageResult r = client.RequestPage(base::Context(), c.url);
    if (!c.kind) {
      ASSERT_TRUE(r.Page.has_value()) << c.name << ": " << r.Page.error().Text();
      ASSERT_EQ(r.Page->Items.size(), 2u);
      EXPECT_EQ(base::WriteJSON(base::Value(r.Page->Items[0].AsObject())), R"({"n":1,"uuid":"a"})");
      EXPECT_EQ(r.Page->Next, logs + "?after=2&sortOrder=ASCENDING");
      continue;
    }
    ASSERT_FALSE(r.Page.has_value()) << c.name;
    const base::Error& e = r.Page.error();
    EXPECT_TRUE(e.Is(*c.kind)) << c.name << ": " << e.Text();
    EXPECT_EQ(PageReasonOf(e), c.reason) << c.name;
    EXPECT_EQ(r.Delay, c.delay) << c.name;
    // The 401 answer echoes the key, so error text built from a response body must have it
    // removed. The second search also catches a key that was only partly masked.
    EXPECT_EQ(e.Text().find(kKey), std::string::npos) << e.Text();
    EXPECT_EQ(e.Text().find("s3cr3t"), std::string::npos) << e.Text();
    if (c.reason == kReasonLinkHost && c.url == logs) {
      EXPECT_EQ(e.Text(),
                "okta page invalid: response next link names host evil.example, not "
                "the configured host 127.0.0.1:" +
                    std::to_string(okta.server.Port()) +
                    "; links to another host are never followed: "
                    "https://evil.example/api/v1/logs");
    }
  }
  // A body that stops short fails as a read of the answer, not as a failed request.
  {
    std::lock_guard lk(okta.mu);
    // Promises 100 bytes and delivers 9. The 500 ms timeout below bounds the wait for the rest.
    okta.answers = {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n[{\"uuid\":"};
    okta.next = 0;
  }
  PageResult cut = client.RequestPage(base::Context().WithTimeout(500ms), logs);
  ASSERT_FALSE(cut.Page.has_value());
  EXPECT_TRUE(cut.Page.error().Is(ErrRequestRetry));
  EXPECT_EQ(cut.Page.error().Text().rfind("okta request retry: reading response body: ", 0), 0u)
      << cut.Page.error().Text();

  // Every request carried the key and asked for JSON; the refused link was never requested.
  auto requests = okta.server.Requests();
  // The 15 cases send 14 requests, as the users link is refused beforehand, and the cut-off answer
  // adds one. An equal count also shows that RequestPage neither follows the redirect nor repeats
  // a request by itself.
  EXPECT_EQ(requests.size(), cases.size());
  for (const TestRequest& r : requests) {
    EXPECT_EQ(r.Headers.Get("Authorization").value_or(""), "SSWS " + kKey);
    EXPECT_EQ(r.Headers.Get("Accept").value_or(""), "application/json");
  }
}

}  // namespace
}  // namespace vrx_okta
