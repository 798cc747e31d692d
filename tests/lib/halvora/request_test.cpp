/*
 * Checks the REST client's request path against a fake platform that plays both the API and the
 * token exchange. A test installs a handler, sends a request through the fixture or the test peer,
 * then inspects the result and the recorded requests. The main theme is the control loop around
 * one call: when a key is exchanged for a token, which answers are retried, and which end the call
 * at once. The remaining tests cover how parameters, bodies and headers are encoded, and how
 * identity answers are read.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/encoding.h"
#include "lib/halvora/client.h"
#include "lib/halvora/client_test_peer.h"
#include "lib/halvora/errors.h"
#include "lib/halvora/fake_platform.h"

namespace halvora {
namespace {

using testing::FakePlatform;
using testing::Reply;
using testing::Request;

constexpr const char* kOID = "7e41e07b-c44c-43a3-b78d-41f34204789d";
constexpr const char* kKey = "1b4ae5b0-6a2f-4d9b-8f3c-0d9a2c1e5f77";

class RequestTest : public ::testing::Test {
 protected:
  // The two arguments select the token state. A key without a token forces an exchange before the
  // first API request, a key with a token allows a renewal, and a token without a key can be used
  // but not renewed. API and exchange share one host, so the path /jwt tells them apart.
  std::unique_ptr<Client> makeClient(bool withKey, std::string jwt = "") {
    ClientOptions o;
    o.OID = kOID;
    if (withKey) o.APIKey = kKey;
    o.UID = "user-1";
    o.JWT = std::move(jwt);
    o.URL = platform_.URL();
    o.JWTURL = platform_.URL() + "/jwt";
    auto c = NewClient(o, nullptr);
    EXPECT_TRUE(c) << c.error().Text();
    return std::move(*c);
  }

  // Serves the token exchange with tokens "tok1", "tok2", ... and everything else with api.
  void serve(std::function<Reply(const Request&)> api) {
    // Numbered tokens let a test see which exchange a token came from: "tok1" in a header means
    // that the first one supplied it.
    platform_.On([this, api](const Request& r) {
      if (FakePlatform::Path(r) == "/jwt") {
        return FakePlatform::JSON(200, R"({"jwt":"tok)" + std::to_string(++exchanges_) + "\"}");
      }
      return api(r);
    });
  }

  // Leaves the exchanges out, so sizes and indexes count API attempts alone.
  std::vector<Request> apiRequests() const {
    std::vector<Request> out;
    for (auto& r : platform_.Requests()) {
      if (FakePlatform::Path(r) != "/jwt") out.push_back(r);
    }
    return out;
  }

  // Calls the client's internal request function through the test peer. The relative path lands
  // under the client's /v1/ root, so the default becomes /v1/thing.
  base::Expected<void> get(Client& c, restRequest req, const std::string& path = "thing") {
    return ClientTestPeer::ReliableRequest(c, base::Context(), "GET", path, std::move(req));
  }

  FakePlatform platform_;
  // Raised inside the platform's handler and read by the test body, hence atomic.
  std::atomic<int> exchanges_{0};
};

TEST_F(RequestTest, ExchangesTheKeyFirstAndSendsTheToken) {
  serve([](const Request&) { return FakePlatform::JSON(200, R"({"a":1})"); });
  auto c = makeClient(true);
  Dict out;
  ASSERT_TRUE(get(*c, makeDefaultRequest(Into(out))));
  EXPECT_EQ(out.at("a").get_uint64(), 1u);

  const auto all = platform_.Requests();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].Method, "POST");
  EXPECT_EQ(all[0].Headers.Get("Content-Type").value_or(""), "application/x-www-form-urlencoded");
  EXPECT_EQ(all[0].Headers.Get("User-Agent").value_or(""), "halvora-sdk");
  const net::Values form = FakePlatform::Form(all[0]);
  EXPECT_EQ(form.at("secret"), std::vector<std::string>{kKey});
  EXPECT_EQ(form.at("oid"), std::vector<std::string>{kOID});
  EXPECT_EQ(form.at("uid"), std::vector<std::string>{"user-1"});
  // Options that were not set are absent from the form, not sent empty;
  // TokenExchangeAsksForLifetimeAndPermissions covers the set ones.
  EXPECT_EQ(form.count("expiry"), 0u);
  EXPECT_EQ(form.count("perms"), 0u);
  EXPECT_EQ(all[1].Target, "/v1/thing");
  EXPECT_EQ(all[1].Headers.Get("Authorization").value_or(""), "bearer tok1");
  EXPECT_EQ(all[1].Headers.Get("User-Agent").value_or(""), "halvora-sdk");
  EXPECT_EQ(c->GetCurrentJWT(), "tok1");
}

// The token was obtained within this same call, so a second exchange could not be expected to
// help. One exchange and one API attempt show that the 401 is neither renewed nor retried.
TEST_F(RequestTest, A401AfterAFreshExchangeEndsTheCall) {
  serve([](const Request&) { return FakePlatform::JSON(401, "denied"); });
  auto c = makeClient(true);
  auto r = get(*c, makeDefaultRequest());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "api error: 401 Unauthorized: denied");
  EXPECT_EQ(exchanges_, 1);
  EXPECT_EQ(apiRequests().size(), 1u);
}

// The 401 for "old" triggers an exchange, and the repeated request then carries tok1 and succeeds.
TEST_F(RequestTest, A401WithAnOldTokenRenewsItOnce) {
  serve([](const Request& r) {
    if (r.Headers.Get("Authorization").value_or("") == "bearer old") {
      return FakePlatform::JSON(401, "expired");
    }
    return FakePlatform::JSON(200, "{}");
  });
  auto c = makeClient(true, "old");
  ASSERT_TRUE(get(*c, makeDefaultRequest()));
  EXPECT_EQ(exchanges_, 1);
  EXPECT_EQ(c->GetCurrentJWT(), "tok1");

  // Without a key there is nothing to renew with.
  auto keyless = makeClient(false, "old");
  EXPECT_EQ(get(*keyless, makeDefaultRequest()).error().Status(), 401);
  // Still the one exchange from the first client: the keyless call returned its 401 without
  // contacting /jwt.
  EXPECT_EQ(exchanges_, 1);
}

// The original 401 leads the text and the renewal's 403 follows in brackets, so neither cause
// hides the other.
TEST_F(RequestTest, AFailedRenewalNamesBothFailures) {
  platform_.On([](const Request& r) {
    if (FakePlatform::Path(r) == "/jwt") return FakePlatform::JSON(403, "no");
    return FakePlatform::JSON(401, "expired");
  });
  auto c = makeClient(true, "old");
  auto r = get(*c, makeDefaultRequest());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "api error: 401 Unauthorized: expired (JWT refresh also failed: api error: 403 "
            "Forbidden)");

  // With no token to start from, the exchange comes first and its failure is the whole error; no
  // API request has failed yet.
  auto fresh = makeClient(true);
  EXPECT_EQ(get(*fresh, makeDefaultRequest()).error().Text(), "api error: 403 Forbidden");
}

TEST_F(RequestTest, AnAuthorizationOfTheCallersOwnReplacesTheTokenAndIsNeverRenewed) {
  serve([](const Request&) { return FakePlatform::JSON(401, "bad"); });
  auto c = makeClient(true, "tok0");
  // The lower-case name must still be recognised as Authorization. A single value in the sent
  // headers shows that tok0 was replaced and not sent beside it, and the unchanged exchange count
  // shows that the key was left alone despite the 401.
  auto r = get(*c, makeDefaultRequest().withExtraHeaders({{"authorization", "Basic abc"}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(exchanges_, 0);
  const auto reqs = apiRequests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Headers.Values("Authorization"), std::vector<std::string_view>{"Basic abc"});
}

TEST_F(RequestTest, StatusesDecideBetweenRetryingAndStopping) {
  struct Case {
    int status;
    std::string body;
    bool withTarget;
    size_t attempts;
    std::string error;  // empty for success
  };
  // Client errors such as 404 and 400 stop after one attempt. A 500 is tried four times, and so is
  // a 201, since success here means exactly 200. An unreadable body does no harm when the caller
  // gave no target, and an empty one is accepted even with a target.
  const Case cases[] = {
      {404, "gone", true, 1, "api error: 404 Not Found: gone"},
      {400, "bad", true, 1, "api error: 400 Bad Request: bad"},
      {500, "oops", true, 4, "api error: 500 Internal Server Error: oops"},
      {201, "{}", true, 4, "api error: 201 Created: {}"},
      {200, "not json", false, 1, ""},
      {200, "", true, 1, ""},
  };
  for (const Case& c : cases) {
    // A new platform for each case, so the attempt count starts at zero.
    FakePlatform platform;
    platform.On([&](const Request&) { return FakePlatform::JSON(c.status, c.body); });
    ClientOptions o;
    o.OID = kOID;
    o.URL = platform.URL();
    auto client = std::move(*NewClient(o, nullptr));
    Dict out;
    out["untouched"] = true;
    auto r = get(*client, makeDefaultRequest(c.withTarget ? Into(out) : nullptr));
    EXPECT_EQ(platform.Count(), c.attempts) << c.status;
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.status << ": " << r.error().Text();
      // An empty 200 answer must leave the caller's target as it was, not clear it.
      EXPECT_TRUE(out.contains("untouched"));
    } else {
      ASSERT_FALSE(r) << c.status;
      EXPECT_EQ(r.error().Text(), c.error);
      EXPECT_NE(r.error().As<RESTError>(), nullptr);
    }
  }
}

// With a target to fill, an unreadable 200 counts as a failed attempt: four requests go out before
// the parse error is returned. Compare the same body without a target, which succeeds at once.
TEST_F(RequestTest, AnAnswerThatDoesNotDecodeIsRetriedThenReported) {
  serve([](const Request&) { return FakePlatform::JSON(200, "not json"); });
  auto c = makeClient(false, "t");
  Dict out;
  auto r = get(*c, makeDefaultRequest(Into(out)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind("error parsing response: ", 0), 0u) << r.error().Text();
  EXPECT_EQ(platform_.Count(), 4u);
}

TEST_F(RequestTest, TooManyRequestsWaitsTenSecondsEachOnTheCallersClock) {
  serve([](const Request&) { return FakePlatform::JSON(429, "slow down"); });
  auto c = makeClient(false, "t");
  base::FakeClock clock;
  const base::Instant start = clock.Steady();
  std::atomic<bool> done{false};
  base::Expected<void> result;
  // The call blocks until the fake clock moves, so it runs on its own thread while this one
  // advances time. The result is written before done is set, and it is read only after the join.
  std::thread caller([&] {
    result =
        ClientTestPeer::ReliableRequest(*c, base::Context(clock), "GET", "x", makeDefaultRequest());
    done = true;
  });
  // Time moves in one-second steps; a wait ends only after ten of them have passed while
  // the caller waits, so four waits (the last 429 is waited for too) need at least 40 s.
  while (!done) {
    clock.Advance(std::chrono::seconds(1));
    // A short real pause lets the other thread run and enter its next wait between steps.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  caller.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Status(), 429);
  EXPECT_EQ(platform_.Count(), 4u);
  // A lower bound, because steps taken while the caller is busy sending also move the clock and do
  // not count towards a wait.
  EXPECT_GE(clock.Steady() - start, std::chrono::seconds(40));
}

TEST_F(RequestTest, ACancelledWaitReturnsTheContextsError) {
  serve([](const Request&) { return FakePlatform::JSON(504, ""); });
  auto c = makeClient(false, "t");
  base::CancelSource cancel;
  std::thread canceller([&] {
    while (platform_.Count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    cancel.Cancel();
  });
  auto r =
      ClientTestPeer::ReliableRequest(*c, cancel.GetContext(), "GET", "x", makeDefaultRequest());
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrorKind::kCancelled)) << r.error().Text();
  EXPECT_EQ(platform_.Count(), 1u);
}

TEST_F(RequestTest, QueryAndFormValues) {
  serve([](const Request&) { return FakePlatform::JSON(200, "{}"); });
  auto c = makeClient(false, "t");
  // Covers the value kinds that need different treatment: a list, a nested object, a null and a
  // string with a space.
  auto d = UnmarshalCleanJSON(R"({"l":["x","y","z"],"o":{"k":1},"n":null,"s":"a b"})");
  ASSERT_TRUE(get(*c, makeDefaultRequest().withQueryData((**d).ToValue()), "p?old=1"));
  ASSERT_TRUE(ClientTestPeer::ReliableRequest(*c, base::Context(), "POST", "f",
                                              makeDefaultRequest().withFormData((**d).ToValue())));
  // Empty query and form data count as not given: the path keeps its own query string, and neither
  // a body nor a content type is sent.
  ASSERT_TRUE(get(*c,
                  makeDefaultRequest()
                      .withQueryData(Dict().ToValue())
                      .withFormData(Dict().ToValue())
                      .withIdempotentKey("idem"),
                  "p?kept=1"));

  const auto reqs = apiRequests();
  ASSERT_EQ(reqs.size(), 3u);
  // Keys come out sorted, a list repeats its key, null becomes an escaped <nil>, an object becomes
  // compact JSON, and a space becomes a plus. Query data replaces the path's own query, so old=1
  // is gone.
  EXPECT_EQ(reqs[0].Target, "/v1/p?l=x&l=y&l=z&n=%3Cnil%3E&o=%7B%22k%22%3A1%7D&s=a+b");
  EXPECT_EQ(reqs[1].Body, "l=x&l=y&l=z&n=%3Cnil%3E&o=%7B%22k%22%3A1%7D&s=a+b");
  EXPECT_EQ(reqs[1].Headers.Get("Content-Type").value_or(""), "application/x-www-form-urlencoded");
  EXPECT_EQ(reqs[2].Target, "/v1/p?kept=1");
  EXPECT_EQ(reqs[2].Body, "");
  EXPECT_FALSE(reqs[2].Headers.Has("Content-Type"));
  EXPECT_EQ(reqs[2].Headers.Get("x-idempotent-key").value_or(""), "idem");
}

TEST_F(RequestTest, RawBodyAndAbsoluteRoot) {
  serve([](const Request&) { return FakePlatform::JSON(200, "{}"); });
  auto c = makeClient(false, "t");
  ASSERT_TRUE(ClientTestPeer::ReliableRequest(
      *c, base::Context(), "PUT", "raw",
      makeDefaultRequest().withRawBody("{\"x\":1}", "").withURLRoot(platform_.URL() + "/v2/")));
  const auto reqs = apiRequests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Method, "PUT");
  EXPECT_EQ(reqs[0].Target, "/v2/raw");
  EXPECT_EQ(reqs[0].Body, "{\"x\":1}");
  EXPECT_EQ(reqs[0].Headers.Get("Content-Type").value_or(""), "application/json");
}

TEST_F(RequestTest, RateLimitHeadersGiveAWarning) {
  // The warning depends on the headers, not on the status: this answer is a 200 and the call
  // succeeds.
  serve([](const Request&) {
    return FakePlatform::JSON(200, "{}",
                              {{"X-RateLimit-Quota", "100"}, {"X-RateLimit-Period", "60"}});
  });
  auto c = makeClient(false, "t");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(get(*c, makeDefaultRequest()));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(
      err.rfind("Warning: Rate limit hit, quota limit: 100, quota period: 60 seconds, see ", 0), 0u)
      << err;
  EXPECT_EQ(err.back(), '\n');
}

TEST_F(RequestTest, TokenExchangeAsksForLifetimeAndPermissions) {
  serve([](const Request&) { return FakePlatform::JSON(200, "{}"); });
  ClientOptions o;
  o.OID = kOID;
  o.APIKey = kKey;
  // A list that is set but empty is different from an unset one: it sends perms as an empty string
  // instead of leaving the field out.
  o.Permissions = std::vector<std::string>{};
  o.JWTExpiryTime = std::chrono::milliseconds(90500);
  o.URL = platform_.URL();
  o.JWTURL = platform_.URL() + "/jwt";
  auto c = std::move(*NewClient(o, nullptr));
  ASSERT_TRUE(get(*c, makeDefaultRequest()));
  const net::Values form = FakePlatform::Form(platform_.Requests()[0]);
  // The lifetime goes out in whole seconds with the fraction dropped: 90500 ms gives 90.
  EXPECT_EQ(form.at("expiry"), std::vector<std::string>{"90"});
  EXPECT_EQ(form.at("perms"), std::vector<std::string>{""});

  ClientOptions none;
  none.OID = kOID;
  auto keyless = std::move(*NewClient(none, nullptr));
  EXPECT_TRUE(keyless->RefreshJWT(base::Duration(0)).error().Is(ErrNoAPIKey));
}

TEST_F(RequestTest, ImpersonationOnAFreshClientExchangesTheKeyFirst) {
  serve([](const Request&) { return FakePlatform::JSON(200, R"({"ok":true})"); });
  auto c = makeClient(true);
  Dict data;
  data["k"] = "v";
  Dict out;
  // The body must contain the token itself, so the exchange has to happen before the form is
  // built. A count of one shows that the request then reuses that token.
  ASSERT_TRUE(ClientTestPeer::ExtensionRequest(*c, Into(out), "ext/x", "run", data, true));
  EXPECT_TRUE(out.at("ok").get_bool());
  EXPECT_EQ(exchanges_, 1);
  const auto reqs = apiRequests();
  ASSERT_EQ(reqs.size(), 1u);
  // The slash in the name is escaped, which keeps the name a single path segment.
  EXPECT_EQ(reqs[0].Target, "/v1/extension/request/ext%2Fx");
  const net::Values form = FakePlatform::Form(reqs[0]);
  EXPECT_EQ(form.at("impersonator_jwt"), std::vector<std::string>{"tok1"});
  EXPECT_EQ(form.at("data"), std::vector<std::string>{R"({"k":"v"})"});
  EXPECT_EQ(form.at("oid"), std::vector<std::string>{kOID});
  EXPECT_EQ(form.at("action"), std::vector<std::string>{"run"});

  ASSERT_TRUE(ClientTestPeer::ExtensionRequest(*c, nullptr, "e", "a", data, false));
  EXPECT_EQ(FakePlatform::Form(apiRequests()[1]).count("impersonator_jwt"), 0u);
  // A name of ".." would change the path, so it is refused before sending; the request count stays
  // at two.
  EXPECT_FALSE(ClientTestPeer::ExtensionRequest(*c, nullptr, "..", "a", data, false));
  EXPECT_EQ(apiRequests().size(), 2u);
}

TEST_F(RequestTest, ServiceRequestSendsBase64JSON) {
  serve([](const Request&) { return FakePlatform::JSON(200, "{}"); });
  auto c = makeClient(false, "t");
  Dict req;
  req["action"] = "list_rules";
  ASSERT_TRUE(ClientTestPeer::ServiceRequest(*c, nullptr, "logging", req, true));
  const auto reqs = apiRequests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Target, std::string("/v1/service/") + kOID + "/logging");
  const net::Values form = FakePlatform::Form(reqs[0]);
  EXPECT_EQ(form.at("is_async"), std::vector<std::string>{"true"});
  // The request travels as JSON inside base64 in one form field, so it is decoded before
  // comparing.
  EXPECT_EQ(*base::Base64Decode(form.at("request_data")[0]), R"({"action":"list_rules"})");
}

TEST_F(RequestTest, WhoAmIKeepsAbsenceApartFromEmptiness) {
  serve([](const Request&) {
    return FakePlatform::JSON(200, R"({"orgs":["o1"],"perms":[],"ident":"me"})");
  });
  auto c = makeClient(false, "t");
  auto who = c->WhoAmI();
  ASSERT_TRUE(who) << who.error().Text();
  // The reply has no user permissions at all, so that field stays unset, while the empty perms
  // list is present and empty.
  EXPECT_FALSE(who->UserPerms);
  ASSERT_TRUE(who->Perms);
  EXPECT_TRUE(who->Perms->empty());
  EXPECT_TRUE(who->HasAccessToOrg("o1"));
  EXPECT_FALSE(who->HasAccessToOrg("o2"));
  EXPECT_FALSE(who->HasPermissionForOrg("o1", "p"));

  WhoAmIJsonResponse w;
  w.UserPerms = std::map<std::string, std::vector<std::string>>{{"o1", {"a"}}};
  w.Orgs = std::vector<std::string>{"o1"};
  w.Perms = std::vector<std::string>{"b"};
  EXPECT_TRUE(w.HasPermissionForOrg("o1", "a"));
  // "b" is not among the user's permissions for o1; it is granted by the general list together
  // with membership of o1. For o2 neither route applies.
  EXPECT_TRUE(w.HasPermissionForOrg("o1", "b"));
  EXPECT_FALSE(w.HasPermissionForOrg("o2", "a"));
}

}  // namespace
}  // namespace halvora
