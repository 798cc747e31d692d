/*
 * Runs the Cylance adapter against a local HTTP server that plays both the token exchange and the
 * event API, with a fake clock and a fake shipping client. The fixture sends requests for the
 * token path to one callback and the rest to another, each with its own counter and a working
 * default, so a test replaces only the side it is about. In a poll the adapter gets a token if
 * needed, lists detections, threats and memory protection events page by page from a since time,
 * fetches the details of new entries and ships them. Tests set the callbacks before Start and then
 * advance the clock until a condition holds.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "adapters/security/cylance/cylance.h"
#include "base/clock.h"
#include "base/encoding.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "harness.h"
#include "net/jwt.h"
#include "support/fake_client.h"
#include "vendor_server.h"

using namespace std::chrono_literals;
using pollingtest::JSON;
using pollingtest::Reply;
using pollingtest::Seen;

namespace vrx_cylance {
namespace {

// Signs the JWT sent in a token exchange, which a test checks by computing the HMAC again. One
// failing exchange also echoes it, to show that it stays out of the log.
constexpr char kSecret[] = "cyl4nce-app-s3cret";
constexpr char kToken[] = "/auth/v2/token";

// An access token as the vendor's: a JWT whose exp the adapter reads.
std::string AccessToken(int64_t exp, int n) {
  // The signing key is not in the adapter's config, so the adapter can read exp but has nothing to
  // check the signature with. The claim n makes tokens differ even when their exp is the same.
  return net::SignJWTHS256({}, base::Object{{"exp", exp}, {"n", n}}, "vendor-key");
}

// items is raw JSON, so a test can pass an object where a list belongs. By default the page is 1
// of 1, which ends the list after one request. The doubled braces are how fmt writes a single one.
std::string Page(const std::string& items, int number = 1, int total = 1) {
  return fmt::format(R"({{"page_items":{},"page_number":{},"total_pages":{},"page_size":100}})",
                     items, number, total);
}

// The callbacks and counters are declared before the server that uses them, and started after it,
// so on destruction the adapter goes first and the server next.
struct Fixture {
  base::FakeClock clock{*base::ParseRFC3339("2026-03-10T15:20:00Z")};
  std::shared_ptr<fakes::FakeClient> sink = std::make_shared<fakes::FakeClient>();
  pollingtest::LogLines log;
  // n counts the requests to the path's kind from 1.
  std::function<Reply(const Seen&, int n)> token = [this](const Seen&, int n) {
    // The token ends an hour ahead on the fake clock. As it is renewed a minute early, it serves
    // 3540 s, so a short test sees a single exchange unless it forces another.
    return JSON(200, R"({"access_token":")" +
                         AccessToken(base::UnixSeconds(clock.Now()) + 3600, n) + R"("})");
  };
  std::function<Reply(const Seen&, int n)> api = [](const Seen&, int) {
    return JSON(200, Page("[]"));
  };
  // Raised before the callback runs, so the count says how many requests have arrived, not how
  // many answers were handled.
  std::atomic<int> tokenCalls{0}, apiCalls{0};
  pollingtest::VendorServer server{clock, [this](const Seen& s) -> Reply {
                                     // Only the exact token path counts as an exchange; lists and
                                     // details alike go to api and share its counter.
                                     if (s.Path == kToken) return token(s, ++tokenCalls);
                                     return api(s, ++apiCalls);
                                   }};
  std::optional<utils::Started> started;

  CylanceConfig Config() {
    CylanceConfig c;
    c.ClientOptions.Identity.Oid = "7e0b2e8c-3f1a-4c55-9a51-2d4f8b1e6a10";
    c.ClientOptions.Identity.InstallationKey = "key";
    c.ClientOptions.Platform = "json";
    log.Attach(c.ClientOptions);
    c.TenantID = "tenant-1";
    c.AppID = "app-1";
    c.AppSecret = kSecret;
    c.LoggingBaseURL = server.URL();
    return c;
  }
  // Polling runs in the background from here on, so token and api must be in place before the
  // call.
  void Start() {
    auto s = NewCylanceAdapterWithSink(base::Context(clock),
                                       std::make_unique<fakes::FakeView>(sink), Config());
    ASSERT_TRUE(s) << s.error().Text();
    started = std::move(*s);
  }
  bool RunUntil(std::function<bool()> pred, base::Duration step = 1s) {
    return pollingtest::RunUntil(clock, pred, step, 30s);
  }
  // Matches the path without its query, so a list path gives every page asked for but none of the
  // detail requests below it.
  std::vector<Seen> To(const std::string& path) { return server.To(path); }
  // The result is dropped because some tests have closed the adapter already or script a failing
  // drain.
  ~Fixture() {
    if (started) {
      (void)started->Adapter->Close();
    }
  }
};

TEST(Cylance, FirstPollAMinuteInFromAnHourBackWithASignedToken) {
  Fixture f;
  const base::SysTime t0 = f.clock.Now();
  f.Start();
  // Three requests make one full round: one list for each of the three kinds.
  ASSERT_TRUE(f.RunUntil([&] { return f.apiCalls >= 3; }));
  std::vector<Seen> det = f.To("/detections/v2");
  ASSERT_EQ(det.size(), 1u);
  EXPECT_NEAR(std::chrono::duration_cast<std::chrono::seconds>(det[0].At - t0).count(), 60, 1);
  // The since time is an hour before the start at 15:20, not before the first poll at 15:21, hence
  // 14:20:00. Detections take it as start with a Z; the other two kinds take start_time without
  // one.
  EXPECT_EQ(det[0].Req.Target, "/detections/v2?page=1&page_size=100&start=2026-03-10T14:20:00Z");
  EXPECT_EQ(f.To("/threats/v2")[0].Req.Target,
            "/threats/v2?page=1&page_size=100&start_time=2026-03-10T14:20:00");
  EXPECT_EQ(f.To("/memoryprotection/v2")[0].Query["start_time"],
            std::vector<std::string>{"2026-03-10T14:20:00"});
  EXPECT_EQ(det[0].Req.Headers.Get("Accept").value_or(""), "application/json");
  // Base64url text of a JSON object that opens with a brace and a quote begins with "ey", so this
  // shows that a JWT was sent.
  EXPECT_EQ(det[0].Req.Headers.Get("Authorization").value_or("").rfind("Bearer ey", 0), 0u);

  std::vector<Seen> tok = f.To(kToken);
  ASSERT_EQ(tok.size(), 1u);
  EXPECT_EQ(tok[0].Req.Headers.Get("Content-Type").value_or(""), "application/json; charset=utf-8");
  auto body = base::ParseJSON(tok[0].Req.Body);
  ASSERT_TRUE(body);
  const std::string jwt(body->at("auth_token").as_string());
  // The last dot parts the signature from the header and payload, and the HMAC covers everything
  // before it, the first dot included.
  const size_t dot = jwt.rfind('.');
  EXPECT_EQ(base::Base64URLDecode(jwt.substr(dot + 1)).value_or(""),
            std::string(base::DigestBytes(base::HmacSha256(kSecret, jwt.substr(0, dot)))));
  EXPECT_EQ(*base::Base64URLDecode(jwt.substr(0, jwt.find('.'))), R"({"alg":"HS256","typ":"JWT"})");
  base::Object claims = *net::UnverifiedClaims(jwt);
  // The claims are checked against the moment the exchange arrived, not the test's start: the JWT
  // is made when needed and lasts 1800 s.
  const int64_t now = base::UnixSeconds(tok[0].At);
  EXPECT_EQ(claims.at("iat").to_number<int64_t>(), now);
  EXPECT_EQ(claims.at("exp").to_number<int64_t>(), now + 1800);
  EXPECT_EQ(claims.at("sub").as_string(), "app-1");
  EXPECT_EQ(claims.at("tid").as_string(), "tenant-1");
  // 36 characters is the length of a UUID in its usual text form.
  EXPECT_EQ(claims.at("jti").as_string().size(), 36u);
  EXPECT_EQ(claims.at("scp").as_array().size(), 8u);
  EXPECT_EQ(claims.at("scp").as_array()[7].as_string(), "memoryprotection:read");
}

// Three pages read from one since time; an entry at the since time that was never seen is
// taken, one seen before is not; details are fetched per entry with the id escaped and the
// records shipped tagged.
TEST(Cylance, ReadsEveryPageTakesUnseenEntriesAndShipsTaggedDetails) {
  Fixture f;
  // Counts polls, not requests: it rises on page 1 only, so pages 2 and 3 of the first poll still
  // see 1.
  std::atomic<int> detPolls{0};
  f.api = [&](const Seen& s, int) -> Reply {
    if (s.Path == "/detections/v2") {
      const int page = std::stoi(s.Query.at("page")[0]);
      if (page == 1) ++detPolls;
      if (detPolls == 1) {
        // With a since time of 14:20, d1 at 15:00 is taken and "old" at 14:00 is dropped although
        // the server listed it.
        if (page == 1) {
          return JSON(200, Page(R"([{"Id":"d1","ReceivedTime":"2026-03-10T15:00:00Z"},)"
                                R"({"Id":"old","ReceivedTime":"2026-03-10T14:00:00Z"}])",
                                1, 3));
        }
        if (page == 2)
          return JSON(200, Page(R"([{"Id":"a/b","ReceivedTime":"2026-03-10T15:00:00.5Z"}])", 2, 3));
        // The id ".." would change the path of the detail request, so the entry is skipped with a
        // warning and no detail is asked for.
        return JSON(200, Page(R"([{"Id":"..","ReceivedTime":"2026-03-10T15:00:00Z"}])", 3, 3));
      }
      // The next poll starts at the newest time: d1 again is not taken, d2 and d3 of that
      // second are, d3 though its fraction is earlier than the since time's.
      return JSON(200, Page(R"([{"Id":"d1","ReceivedTime":"2026-03-10T15:00:00.5Z"},)"
                            R"({"Id":"d2","ReceivedTime":"2026-03-10T15:00:00.5Z"},)"
                            R"({"Id":"d3","ReceivedTime":"2026-03-10T15:00:00.2Z"}])"));
    }
    if (s.Path == "/threats/v2" && detPolls == 1) {
      return JSON(200, Page(R"([{"sha256":"t1","last_found":"2026-03-10T15:01:00"}])"));
    }
    if (s.Path.rfind("/detections/v2/", 0) == 0) {
      // The detail echoes the path it was asked under, so the shipped record shows how the id was
      // escaped. Its null ObjectType and its own ObjectSource test the two sides of tagging.
      return JSON(200, R"({"got":")" + s.Path + R"(","ObjectType":null,"ObjectSource":"mine"})");
    }
    if (s.Path == "/threats/v2/t1") return JSON(200, R"({"got":"t1"})");
    return JSON(200, Page("[]"));
  };
  f.Start();
  // Five records are d1, a/b and t1 from the first poll and d2 and d3 from the second.
  ASSERT_TRUE(f.RunUntil([&] { return f.sink->Admitted().size() >= 5; }));
  std::vector<Seen> det = f.To("/detections/v2");
  ASSERT_GE(det.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(det[i].Query.at("page")[0], std::to_string(i + 1));
    EXPECT_EQ(det[i].Query.at("start")[0], "2026-03-10T14:20:00Z");
  }
  // The newest time was 15:00:00.5 but the query carries whole seconds, so the server lists that
  // second again. The ids already seen are what keeps d1 from shipping twice.
  EXPECT_EQ(det[3].Query.at("start")[0], "2026-03-10T15:00:00Z");
  std::vector<std::string> got;
  for (const base::Value& r : f.sink->Admitted()) got.emplace_back(r.at("got").as_string());
  EXPECT_EQ(got, (std::vector<std::string>{
                     "/detections/v2/d1/details", "/detections/v2/a%2Fb/details", "t1",
                     "/detections/v2/d2/details", "/detections/v2/d3/details"}))
      << f.log.All();
  const base::Value first = f.sink->Admitted()[0];
  // A tag is filled in where the record has none or null, and a value already there is kept:
  // ObjectSource stays "mine" while ObjectType becomes "Detection".
  EXPECT_EQ(first.at("ObjectSource").as_string(), "mine");
  EXPECT_EQ(first.at("ObjectType").as_string(), "Detection");
  EXPECT_EQ(f.sink->Admitted()[2].at("ObjectType").as_string(), "Threat");
  EXPECT_EQ(f.sink->Admitted()[2].at("ObjectSource").as_string(), "Cylance");
  std::vector<std::string> warnings = f.log.Warnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("Id field is no usable path segment on detections event"),
            std::string::npos);
}

// A detail that failed with a 5xx or in transport is asked for again at the next poll; one
// refused otherwise is reported and dropped.
TEST(Cylance, AFailedDetailStaysPendingUnlessItWasRefused) {
  Fixture f;
  std::atomic<int> d1{0};
  f.api = [&](const Seen& s, int) -> Reply {
    if (s.Path == "/detections/v2") {
      return JSON(200, Page(R"([{"Id":"d1","ReceivedTime":"2026-03-10T15:00:00Z"},)"
                            R"({"Id":"d9","ReceivedTime":"2026-03-10T15:00:00Z"}])"));
    }
    if (s.Path == "/detections/v2/d1/details") {
      // The first request for d1 gets a 500, the second a cut connection and the third the record,
      // so both kinds of passing failure are retried.
      if (++d1 == 1) return JSON(500, "busy");
      if (d1 == 2) return Reply{"", true};
      return JSON(200, R"({"n":"d1"})");
    }
    if (s.Path == "/detections/v2/d9/details") return JSON(404, "gone");
    return JSON(200, Page("[]"));
  };
  f.Start();
  ASSERT_TRUE(f.RunUntil([&] { return !f.sink->Admitted().empty(); }));
  EXPECT_EQ(d1.load(), 3);
  // d9 is listed at every poll, yet after its 404 it is not asked for again: a refused entry
  // counts as seen.
  EXPECT_EQ(f.server.Count("/detections/v2/d9/details"), 1u);
  std::vector<std::string> errors = f.log.Errors();
  ASSERT_GE(errors.size(), 4u);
  EXPECT_EQ(errors[0], "cylance detect api non-200: 500nRESPONSE busy");
  // A failed detail is logged twice, first with the bare cause and then with the kind of event in
  // front.
  EXPECT_EQ(errors[1],
            "detections details fetch failed: cylance detect api non-200: 500nRESPONSE busy");
  EXPECT_EQ(errors[2], "cylance detect api non-200: 404nRESPONSE gone");
}

// A page of another shape fails the list: its kind is asked again from the same since time,
// and nothing of the pages before it is taken.
TEST(Cylance, AMisshapenPageFailsTheList) {
  Fixture f;
  // Rises on page 1, so it numbers the tries of the list. In the first try page 2 holds an object
  // instead of a list; in later ones it holds a list with a string in it.
  std::atomic<int> lists{0};
  f.api = [&](const Seen& s, int) -> Reply {
    if (s.Path == "/detections/v2") {
      if (s.Query.at("page")[0] == "1") {
        ++lists;
        return JSON(200, Page(R"([{"Id":"d1","ReceivedTime":"2026-03-10T15:00:00Z"}])", 1, 2));
      }
      return JSON(200, lists == 1 ? Page(R"({"Id":"d2"})", 2, 2) : Page(R"(["d2"])", 2, 2));
    }
    if (s.Path.rfind("/detections/v2/", 0) == 0) return JSON(200, R"({"n":1})");
    return JSON(200, Page("[]"));
  };
  f.Start();
  // The third try starts only after both bad shapes have been answered.
  ASSERT_TRUE(f.RunUntil([&] { return lists >= 3; }));
  for (const Seen& r : f.To("/detections/v2")) {
    EXPECT_EQ(r.Query.at("start")[0], "2026-03-10T14:20:00Z");
  }
  // Page 1 was well formed in every try, but its entry is taken only when the whole list has been
  // read.
  EXPECT_EQ(f.server.Count("/detections/v2/d1/details"), 0u);
  std::vector<std::string> errors = f.log.Errors();
  // Two errors per failed list, the cause and then the same with the since time in front, so the
  // second try's cause is errors[2].
  ASSERT_GE(errors.size(), 4u);
  EXPECT_EQ(errors[0], "cylance detections api invalid json: page_items is no list");
  EXPECT_EQ(errors[1],
            "2026-03-10 14:20:00 +0000 UTC fetch failed: cylance detections api invalid json: "
            "page_items is no list");
  EXPECT_EQ(errors[2], "cylance detections api invalid json: page_items holds a non-object");
}

TEST(Cylance, A429WaitsAMinuteAndA401RenewsTheTokenOnce) {
  Fixture f;
  std::atomic<int> n{0};
  f.api = [&](const Seen& s, int) -> Reply {
    if (s.Path != "/detections/v2") return JSON(200, Page("[]"));
    // Request 1 gets a 429 and is repeated after a minute. Request 2 gets a 401, so the token is
    // renewed and the list asked again; request 3 is refused too, which fails the list. Request 4
    // belongs to the next poll.
    switch (++n) {
      case 1:
        return JSON(429, "{}");
      case 2:
        return JSON(401, "{}");
      case 3:
      case 4:
        return JSON(401, "no");
      default:
        return JSON(200, Page("[]"));
    }
  };
  f.Start();
  ASSERT_TRUE(f.RunUntil([&] { return n >= 4; }));
  std::vector<Seen> det = f.To("/detections/v2");
  EXPECT_NEAR(std::chrono::duration_cast<std::chrono::seconds>(det[1].At - det[0].At).count(), 60,
              1);
  // The repeat is the same request, since time and page included, not one worked out anew after
  // the wait.
  EXPECT_EQ(det[1].Req.Target, det[0].Req.Target);
  EXPECT_NE(det[2].Req.Headers.Get("Authorization"), det[1].Req.Headers.Get("Authorization"));
  int minted = 0, lists = 0;
  for (const Seen& r : f.server.Requests()) {
    // Stops at the fourth detections list, so only the first token and the one renewal are
    // counted, not what later polls mint.
    if (r.Path == "/detections/v2" && ++lists == 4) break;
    minted += r.Path == kToken;
  }
  EXPECT_EQ(minted, 2);  // the second 401 in a row is not renewed
  std::vector<std::string> errors = f.log.Errors();
  ASSERT_GE(errors.size(), 2u);
  EXPECT_EQ(errors[1],
            "2026-03-10 14:20:00 +0000 UTC fetch failed: cylance detections api "
            "non-200: 401nRESPONSE no");
  EXPECT_EQ(f.log.Warnings().at(0), "getEventsRequest got 429, sleeping 60s before retry");
}

// An access token is used until a minute before its exp; one whose exp cannot be read serves
// one request.
TEST(Cylance, TokensLastUntilAMinuteBeforeTheirEnd) {
  Fixture f;
  f.token = [&](const Seen&, int n) {
    // The first token ends in 600 s and is used for 540. Those after it are no JWTs, so no exp can
    // be read from them.
    const std::string t = n == 1 ? AccessToken(base::UnixSeconds(f.clock.Now()) + 600, n)
                                 : "opaque-" + std::to_string(n);
    return JSON(200, R"({"access_token":")" + t + R"("})");
  };
  f.Start();
  ASSERT_TRUE(f.RunUntil([&] { return f.apiCalls >= 33; }, 5s));
  std::vector<Seen> tok = f.To(kToken);
  ASSERT_GE(tok.size(), 4u);
  EXPECT_NEAR(std::chrono::duration_cast<std::chrono::seconds>(tok[1].At - tok[0].At).count(), 540,
              1);
  // From then on each request mints first.
  EXPECT_EQ(f.apiCalls.load() - 27, static_cast<int>(tok.size()) - 1);
}

// Eleven failed exchanges in a row end authentication for good: the list in hand fails, the
// others say so at once, and the adapter closes itself. A success at the eleventh does not.
TEST(Cylance, ElevenFailedExchangesCloseTheAdapterAndTheEleventhMayStillSucceed) {
  for (bool eleventhWorks : {false, true}) {
    Fixture f;
    f.token = [&](const Seen&, int n) {
      if (n == 11 && eleventhWorks) {
        return JSON(200, R"({"access_token":")" +
                             AccessToken(base::UnixSeconds(f.clock.Now()) + 3600, n) + R"("})");
      }
      // Failures of two kinds alternate, a 200 without a token and a 503, and both count towards
      // the same limit of eleven in a row.
      if (n % 2) return JSON(200, R"({"token":"none"})");  // no access_token: 10 s
      return JSON(503, std::string("down ") + kSecret);    // 60 s
    };
    f.Start();
    if (!eleventhWorks) {
      // Stopped closes without any call to Close by the test, so the adapter ended by itself.
      ASSERT_TRUE(f.RunUntil([&] { return f.started->Stopped->IsClosed(); }, 5s)) << f.log.All();
      // The lists that fail with AuthFailLimit start no further exchange, so the count stays at
      // eleven.
      EXPECT_EQ(f.tokenCalls.load(), 11);
      std::vector<std::string> errors = f.log.Errors();
      ASSERT_GE(errors.size(), 3u);
      EXPECT_EQ(errors.back(), "authentication failed too many times; shutting down");
      EXPECT_NE(std::find(errors.begin(), errors.end(),
                          "2026-03-10 14:20:00 +0000 UTC fetch failed: token refresh failure "
                          "limit met"),
                errors.end());
      EXPECT_NE(std::find(errors.begin(), errors.end(),
                          "2026-03-10 14:20:00 +0000 UTC fetch failed: AuthFailLimit met"),
                errors.end());
      EXPECT_EQ(std::count(errors.begin(), errors.end(), "high failure rate to refresh token"), 5);
      EXPECT_EQ(f.log.All().find(kSecret), std::string::npos);
      // Closing after the adapter has shut itself down succeeds, and so does closing once more.
      EXPECT_TRUE(f.started->Adapter->Close());
      EXPECT_TRUE(f.started->Adapter->Close());
      // Without a token no list request goes out at all.
      EXPECT_EQ(f.server.Count("/detections/v2"), 0u);
    } else {
      // A second memory protection list shows that polling went on after the late success, not
      // just that one round got through.
      ASSERT_TRUE(f.RunUntil([&] { return f.server.Count("/memoryprotection/v2") >= 2; }, 5s));
      EXPECT_FALSE(f.started->Stopped->IsClosed());
      EXPECT_EQ(f.log.All().find("shutting down"), std::string::npos);
    }
  }
}

TEST(Cylance, CloseDuringARefreshPauseEndsAtOnceWithoutTheLimit) {
  Fixture f;
  f.token = [](const Seen&, int) { return JSON(500, "{}"); };
  f.Start();
  // After the second failed exchange the adapter is pausing before the third. The clock stands
  // still from here, so only Close can end that pause.
  ASSERT_TRUE(f.RunUntil([&] { return f.tokenCalls >= 2; }));
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_TRUE(f.started->Adapter->Close());
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
  EXPECT_EQ(f.tokenCalls.load(), 2);
  // A pause ended by Close must not be taken for running out of attempts, so neither message of
  // the limit may appear.
  EXPECT_EQ(f.log.All().find("too many times"), std::string::npos);
  EXPECT_EQ(f.log.All().find("limit met"), std::string::npos);
}

// A record that cannot be shipped closes the adapter; the host's Close then reports how the
// drain went.
TEST(Cylance, AShipFailureClosesTheAdapter) {
  Fixture f;
  f.sink->Outcome = [](const fakes::Message&, base::Duration) -> std::optional<base::Error> {
    return base::Error("refused");
  };
  // Kept apart from the ship error, so the test can tell which of the two Close returns.
  f.sink->DrainErr = base::Error("drain failed");
  f.api = [](const Seen& s, int) -> Reply {
    if (s.Path == "/threats/v2") {
      return JSON(200, Page(R"([{"sha256":"t1","last_found":"2026-03-10T15:01:00"},)"
                            R"({"sha256":"t2","last_found":"2026-03-10T15:01:00"}])"));
    }
    if (s.Path.rfind("/threats/v2/", 0) == 0) return JSON(200, "{}");
    return JSON(200, Page("[]"));
  };
  f.Start();
  ASSERT_TRUE(f.RunUntil([&] { return f.started->Stopped->IsClosed(); }));
  // Two threats were listed but only one was tried: the first refusal stops the shipping of the
  // rest.
  EXPECT_EQ(f.sink->AttemptCount(), 1u);
  EXPECT_EQ(f.log.Errors().back(), "Ship(): refused");
  // The drain's error is returned to the host's first Close only; the second one succeeds.
  base::Expected<void> first = f.started->Adapter->Close();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Text(), "drain failed");
  EXPECT_TRUE(f.started->Adapter->Close());
  std::vector<std::string> debug = f.log.Debug();
  // One "closing" comes from the adapter itself and two from the calls above.
  EXPECT_EQ(std::count(debug.begin(), debug.end(), "closing"), 3);
}

TEST(Cylance, ValidateNamesTheFirstMissingKeyAndAppliesDefaults) {
  Fixture f;
  CylanceConfig c = f.Config();
  c.LoggingBaseURL.clear();
  // Validate writes the default URL into the config it checks, so c is read again afterwards. The
  // poll interval was not set by Config either.
  ASSERT_TRUE(c.Validate());
  EXPECT_EQ(c.LoggingBaseURL, "https://protectapi.cylance.com");
  EXPECT_EQ(c.PollInterval, 60s);
  struct Case {
    std::function<void(CylanceConfig&)> change;
    std::string error;
  };
  for (const Case& k : std::vector<Case>{
           {[](CylanceConfig& c) { c.ClientOptions.Platform.clear(); },
            "client_options: missing platform"},
           {[](CylanceConfig& c) { c.TenantID.clear(); }, "missing tenant id"},
           {[](CylanceConfig& c) { c.AppID.clear(); }, "missing app id"},
           {[](CylanceConfig& c) { c.AppSecret.clear(); }, "missing app secret"},
       }) {
    CylanceConfig bad = f.Config();
    k.change(bad);
    base::Expected<void> r = bad.Validate();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), k.error);
    // The factory returns the same error as Validate, so a bad config yields no adapter.
    auto s = NewCylanceAdapterWithSink(base::Context(f.clock),
                                       std::make_unique<fakes::FakeView>(f.sink), bad);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), k.error);
  }
}

}  // namespace
}  // namespace vrx_cylance
