// Google's token sources, authorised GET, failure records and service-account assertions
// against a scripted token endpoint and API on loopback.
#include "support/google/token_source.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/clock.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "google_fixture.h"
#include "support/google/errors.h"
#include "vendor_server.h"

namespace google {
namespace {

using namespace std::chrono_literals;
using namespace googletest;
using pollingtest::JSON;
using pollingtest::Reply;
using pollingtest::Seen;

constexpr char kResource[] = "/v1/resource";

// The scripted API, its token source, and one authorised GET of a fixed resource.
struct API : TokenAPI {
  base::Expected<std::string> Get(const base::Context& c) {
    return AuthorizedGet(c, http, *ts, server.URL(kResource));
  }
};

TEST(GoogleToken, IsKeptUntilTwoMinutesBeforeItsExpiry) {
  struct Case {
    const char* expiresIn;
    base::Duration later;
    bool renewed;
  };
  // With 300 seconds of life, 3 minutes are left after 2 and 1:59 after 3:01.
  const Case cases[] = {{"300", 2min, false}, {"300", 3min + 1s, true}, {"0", 58min - 1s, false},
                        {"0", 58min, true},   {"-5", 58min, true},      {"null", 57min, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.expiresIn) + " " + std::to_string(c.later.count()));
    API a;
    a.token = [&](const Seen& s, int n) {
      EXPECT_EQ(s.Req.Method, "POST");
      EXPECT_EQ(s.Req.Body,
                "client_id=cid&client_secret=csecret&grant_type=refresh_token&refresh_token=rtok");
      EXPECT_EQ(s.Req.Headers.Get("Content-Type").value_or(""),
                "application/x-www-form-urlencoded");
      return JSON(200, fmt::format(R"({{"access_token":"t{}","expires_in":{}}})", n, c.expiresIn));
    };
    ASSERT_EQ(*a.ts->Token(a.ctx, false), "t1");
    a.clock.Advance(c.later);
    EXPECT_EQ(*a.ts->Token(a.ctx, false), c.renewed ? "t2" : "t1");
    EXPECT_EQ(*a.ts->Token(a.ctx, true), c.renewed ? "t3" : "t2");
  }
}

TEST(GoogleToken, AFailedMintKeepsTheHeldTokenAndIsATokenError) {
  API a;
  ASSERT_EQ(*a.ts->Token(a.ctx, false), "tok-1");
  a.token = [](const Seen&, int) { return JSON(400, R"({"error":"invalid_grant"})"); };
  base::Expected<std::string> t = a.ts->Token(a.ctx, true);
  ASSERT_FALSE(t);
  EXPECT_NE(t.error().As<TokenError>(), nullptr);
  ASSERT_NE(t.error().As<HTTPError>(), nullptr);
  EXPECT_EQ(t.error().As<HTTPError>()->URL, a.server.URL("/token"));
  EXPECT_EQ(t.error().Text().rfind("token request failed: unexpected status code 400 for", 0), 0u)
      << t.error().Text();
  EXPECT_TRUE(IsCredentialRefusal(t.error()));
  EXPECT_EQ(*a.ts->Token(a.ctx, false), "tok-1");
  // Answers that are no token at all fail alike, and are no refusal of the grant.
  for (const char* body : {"<html>oops</html>", R"({"access_token":""})", R"([1])",
                           R"({"access_token":"x","expires_in":"soon"})"}) {
    a.token = [&](const Seen&, int) { return JSON(200, body); };
    base::Expected<std::string> bad = a.ts->Token(a.ctx, true);
    ASSERT_FALSE(bad) << body;
    EXPECT_NE(bad.error().As<TokenError>(), nullptr);
    EXPECT_FALSE(IsCredentialRefusal(bad.error()));
    EXPECT_FALSE(IsTransientError(bad.error()));
  }
}

// Vendors echo what they were sent. Whatever form the echo takes (plain, JSON-escaped,
// percent- or form-encoded, as an HTML reference), no secret of the grant and no token reaches
// an error text, which is what the collectors log.
TEST(GoogleToken, EchoedSecretsAndTokensNeverReachAnErrorText) {
  API a;
  a.token = [](const Seen& s, int n) {
    if (n == 1) return JSON(200, R"({"access_token":"ya29.bearer-token-one","expires_in":3600})");
    return JSON(400, R"({"error":"invalid_grant","error_description":"bad grant )" + s.Req.Body +
                         R"(","echo":"csecret \u0072tok &#114;tok"})");
  };
  a.api = [](const Seen& s) {
    return JSON(403, R"({"error":{"code":403,"message":"denied for )" +
                         std::string(s.Req.Headers.Get("Authorization").value_or("")) +
                         R"x( [ya29%2Ebearer-token-one]"}})x");
  };
  base::Expected<std::string> denied = a.Get(a.ctx);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().As<HTTPError>()->StatusCode, 403);
  EXPECT_NE(denied.error().Text().find("denied for"), std::string::npos) << denied.error().Text();
  base::Expected<std::string> refused = a.ts->Token(a.ctx, true);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("bad grant"), std::string::npos) << refused.error().Text();
  // The vendor's reason is shown too, and is as much the vendor's text as the rest of the body.
  a.token = [](const Seen& s, int) {
    return JSON(400, R"({"error":{"status":")" + s.Req.Body + R"("}})");
  };
  a.api = [](const Seen& s) {
    return JSON(403, R"({"error":{"errors":[{"reason":")" +
                         std::string(s.Req.Headers.Get("Authorization").value_or("")) + R"("}]}})");
  };
  base::Expected<std::string> reasoned = a.Get(a.ctx);
  ASSERT_FALSE(reasoned);
  EXPECT_NE(reasoned.error().Text().find("status code 403 (Bearer [REDACTED]) for"),
            std::string::npos)
      << reasoned.error().Text();
  base::Expected<std::string> refusedWithReason = a.ts->Token(a.ctx, true);
  ASSERT_FALSE(refusedWithReason);
  for (const base::Error& e :
       {denied.error(), refused.error(), reasoned.error(), refusedWithReason.error()}) {
    for (const char* secret : {"csecret", "rtok", "bearer-token-one"}) {
      EXPECT_EQ(e.Text().find(secret), std::string::npos) << e.Text();
    }
  }
}

TEST(GoogleAuthorizedGet, A401IsAnsweredByOneNewTokenAndOneRepeat) {
  struct Case {
    std::vector<int> statuses;
    bool ok;
    int mints;
    int last;
  };
  for (const Case& c : {Case{{401, 200}, true, 2, 200}, Case{{401, 401}, false, 2, 401},
                        Case{{403, 200}, false, 1, 403}}) {
    API a;
    std::atomic<size_t> n{0};
    std::vector<std::string> auths;
    a.api = [&](const Seen& s) {
      auths.push_back(std::string(s.Req.Headers.Get("Authorization").value_or("")));
      const int status = c.statuses[std::min(n++, c.statuses.size() - 1)];
      return JSON(status, status == 200 ? R"({"emailAddress":"a@b"})" : R"({"error":{}})");
    };
    base::Expected<std::string> body = a.Get(a.ctx);
    EXPECT_EQ(bool(body), c.ok);
    if (c.ok) {
      EXPECT_EQ(*body, R"({"emailAddress":"a@b"})");
    } else {
      EXPECT_EQ(body.error().As<HTTPError>()->StatusCode, c.last);
    }
    EXPECT_EQ(a.mints, c.mints);
    EXPECT_EQ(auths[0], "Bearer tok-1");
    if (c.mints == 2) {
      EXPECT_EQ(auths[1], "Bearer tok-2");
    }
  }
}

TEST(GoogleErrors, ReasonsTextsAndWhatIsWorthRetrying) {
  const std::string url = "https://api.google.example/x";
  auto err = [&](int status, const std::string& body) { return ParseHTTPError(status, url, body); };
  auto envelope = [](const std::string& reason, const std::string& status) {
    return R"({"error":{"code":403,"message":"m","status":")" + status +
           R"(","errors":[{"reason":")" + reason + R"("}]}})";
  };
  struct Case {
    base::Error e;
    std::string reason;
    bool transient;
  };
  const Case cases[] = {
      {err(403, envelope("userRateLimitExceeded", "PERMISSION_DENIED")), "userRateLimitExceeded",
       true},
      {err(403, envelope("rateLimitExceeded", "")), "rateLimitExceeded", true},
      {err(403, envelope("backendError", "")), "backendError", true},
      {err(403, envelope("forbidden", "PERMISSION_DENIED")), "forbidden", false},
      {err(403, R"({"error":{"status":"PERMISSION_DENIED","errors":[]}})"), "PERMISSION_DENIED",
       false},
      {err(429, "{}"), "", true},
      {err(502, "<html>Bad Gateway</html>"), "", true},
      {err(599, "x"), "", true},
      {err(600, "x"), "", false},
      {err(404, "{}"), "", false},
      {err(408, "{}"), "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.e.Text());
    EXPECT_EQ(c.e.As<HTTPError>()->Reason, c.reason);
    EXPECT_EQ(IsTransientError(c.e), c.transient);
    EXPECT_EQ(IsTransientError(base::Wrapf(c.e, "messages.list failed after 3 attempts: {}")),
              c.transient);
  }
  EXPECT_EQ(
      err(502, "<html>Bad Gateway</html>").Text(),
      "unexpected status code 502 for \"https://api.google.example/x\": <html>Bad Gateway</html>");
  EXPECT_EQ(
      err(403, envelope("forbidden", ""))
          .Text()
          .rfind("unexpected status code 403 (forbidden) for \"https://api.google.example/x\": {",
                 0),
      0u);
  const base::Error big = err(500, std::string(600, 'a'));
  EXPECT_EQ(big.Text(), "unexpected status code 500 for \"https://api.google.example/x\": " +
                            std::string(512, 'a') + "...");
  EXPECT_EQ(big.As<HTTPError>()->Body.size(), 600u);

  // Requests that got no answer are worth another try; answers cut short, cancelled or
  // timed-out requests are not.
  API a;
  const std::string profile = "\"" + a.server.URL(kResource) + "\": ";
  const std::string cutAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{";
  // The stand-in's handlers are set once: it reads them on its own threads.
  std::atomic<int> step{0};
  a.api = [&](const Seen&) { return step == 0 ? Reply{"", true} : Reply{cutAnswer, true}; };
  a.token = [&](const Seen&, int n) {
    if (step == 2) return Reply{cutAnswer, true};
    return JSON(200, R"({"access_token":"tok-)" + std::to_string(n) + R"(","expires_in":3600})");
  };
  base::Expected<std::string> unanswered = a.Get(a.ctx);
  ASSERT_FALSE(unanswered);
  EXPECT_EQ(unanswered.error().Text().rfind("failed to execute request " + profile, 0), 0u)
      << unanswered.error().Text();
  EXPECT_TRUE(IsTransientError(unanswered.error()));
  step = 1;
  base::Expected<std::string> cut = a.Get(a.ctx);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().Text().rfind("failed to read response " + profile, 0), 0u)
      << cut.error().Text();
  EXPECT_FALSE(IsTransientError(cut.error()));
  step = 2;
  base::Expected<std::string> cutToken = a.ts->Token(a.ctx, true);
  ASSERT_FALSE(cutToken);
  EXPECT_EQ(
      cutToken.error().Text().rfind("token request failed: failed to read token response: ", 0), 0u)
      << cutToken.error().Text();
  EXPECT_FALSE(IsTransientError(cutToken.error()));
  EXPECT_FALSE(IsCredentialRefusal(cutToken.error()));
  base::CancelSource cancel(a.ctx);
  cancel.Cancel();
  base::Expected<std::string> cancelled = a.Get(cancel.GetContext());
  ASSERT_FALSE(cancelled);
  EXPECT_FALSE(IsTransientError(cancelled.error()));
  EXPECT_TRUE(IsCancellation(cancelled.error()));
}

TEST(GoogleServiceAccount, KeysAreCheckedInOrderAndAssertionsVerify) {
  nettest::TestRSAKey key;
  const std::pair<std::string, std::string> bad[] = {
      {"{", "invalid service account JSON: "},
      {R"({"private_key":"x"})", "service account JSON is missing client_email"},
      {R"({"client_email":"a@b"})", "service account JSON is missing private_key"},
      {R"({"client_email":"a@b","private_key":"-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"})",
       "service account private_key is not a valid RSA PEM key: "},
      {base::WriteJSON(base::Value(
           base::Object{{"client_email", "a@b"}, {"private_key", nettest::ECKeyPEM()}})),
       "service account private_key is not a valid RSA PEM key: "},
  };
  for (const auto& [json, want] : bad) {
    base::Expected<ServiceAccount> sa = ParseServiceAccountKey(json);
    ASSERT_FALSE(sa) << json;
    EXPECT_EQ(sa.error().Text().rfind(want, 0), 0u) << sa.error().Text();
  }
  const base::SysTime now = *base::ParseRFC3339("2026-03-10T10:00:00Z");
  for (bool withKeyID : {true, false}) {
    base::Expected<ServiceAccount> sa = ParseServiceAccountKey(ServiceAccountJSON(key, withKeyID));
    ASSERT_TRUE(sa) << sa.error().Text();
    for (const std::string subject : {"ann@x.com", ""}) {
      base::Expected<std::string> jwt = SignServiceAccountAssertion(
          *sa, subject, {"s1", "s2"}, "https://token.example/token", now);
      ASSERT_TRUE(jwt);
      Assertion a = CheckAssertion(key, *jwt);
      ASSERT_EQ(a.Refused, "");
      EXPECT_EQ(
          Text(base::Value(a.Claims)),
          subject.empty()
              ? R"({"aud":"https://token.example/token","exp":1773140400,"iat":1773136800,"iss":"collector@proj.iam.example","scope":"s1 s2"})"
              : R"({"aud":"https://token.example/token","exp":1773140400,"iat":1773136800,"iss":"collector@proj.iam.example","scope":"s1 s2","sub":"ann@x.com"})");
      EXPECT_EQ(Text(base::Value(a.Header)), withKeyID
                                                 ? R"({"alg":"RS256","kid":"kid-1","typ":"JWT"})"
                                                 : R"({"alg":"RS256","typ":"JWT"})");
    }
  }
  // The PKCS #1 form is read too.
  base::Object pkcs1{{"client_email", "a@b"}, {"private_key", key.PKCS1PEM()}};
  EXPECT_TRUE(ParseServiceAccountKey(base::WriteJSON(base::Value(pkcs1))));
}

}  // namespace
}  // namespace google
