#include "support/google/credentials.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/clock.h"
#include "base/encoding.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "google_fixture.h"
#include "os/env.h"
#include "support/credguard/credguard.h"
#include "support/google/errors.h"
#include "test_pki.h"
#include "test_server.h"

namespace google {
namespace {

using nettest::TestHTTPServer;
using nettest::TestRequest;

// A token endpoint on loopback that records each grant and answers with a numbered token.
struct TokenEndpoint {
  std::mutex mu;
  std::vector<net::Values> grants;
  TestHTTPServer server{[this](const TestRequest& req) {
    std::lock_guard<std::mutex> lock(mu);
    grants.push_back(net::ParseQuery(req.Body).value_or(net::Values{}));
    return TestHTTPServer::Response(
        200,
        R"({"access_token":"tok-)" + std::to_string(grants.size()) + R"(","expires_in":3600})");
  }};
  net::Values Last() {
    std::lock_guard<std::mutex> lock(mu);
    return grants.back();
  }
};

struct TempFile {
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("google-" + std::to_string(base::FastRandom()));
  explicit TempFile(const std::string& content) { std::ofstream(path) << content; }
  ~TempFile() { std::filesystem::remove(path); }
};

std::string AuthorizedUserJSON(const std::string& tokenURI) {
  return base::WriteJSON(base::Value(base::Object{{"type", "authorized_user"},
                                                  {"client_id", "cid"},
                                                  {"client_secret", "user-client-secret"},
                                                  {"refresh_token", "user-refresh-token"},
                                                  {"token_uri", tokenURI}}));
}

// Each kind of credential, inline or from a file, gets its tokens with its own grant at its
// own token_uri, and the source keeps the token it got.
TEST(GoogleCredentials, EachKindMintsWithItsOwnGrantAtItsTokenURI) {
  TokenEndpoint ep;
  const std::string tokenURI = ep.server.URL("/token");
  nettest::TestRSAKey key;
  net::HTTPClient http({.Proxy = net::ProxyMode::kOff, .Redirects = net::RedirectMode::kReturn});
  base::FakeClock clock(*base::ParseRFC3339("2026-03-10T10:00:00Z"));
  base::Context ctx(clock);

  TempFile userFile(AuthorizedUserJSON(tokenURI));
  base::Expected<Credentials> user = LoadCredentials(userFile.path.string());
  ASSERT_TRUE(user) << user.error().Text();
  ASSERT_TRUE(user->User);
  std::unique_ptr<TokenSource> ts = NewTokenSource(*user, {"scope-a"}, "", http);
  EXPECT_EQ(*ts->Token(ctx, false), "tok-1");
  EXPECT_EQ(*ts->Token(ctx, false), "tok-1");
  EXPECT_EQ(ep.Last(), (net::Values{{"client_id", {"cid"}},
                                    {"client_secret", {"user-client-secret"}},
                                    {"grant_type", {"refresh_token"}},
                                    {"refresh_token", {"user-refresh-token"}}}));

  base::Expected<Credentials> sa =
      LoadCredentials("\n  " + googletest::ServiceAccountJSON(key, false, tokenURI));
  ASSERT_TRUE(sa) << sa.error().Text();
  ASSERT_TRUE(sa->Account);
  ts = NewTokenSource(*sa, {"s1", "s2"}, "ann@example.com", http);
  EXPECT_EQ(*ts->Token(ctx, false), "tok-2");
  net::Values grant = ep.Last();
  EXPECT_EQ(grant["grant_type"],
            std::vector<std::string>{"urn:ietf:params:oauth:grant-type:jwt-bearer"});
  const std::vector<std::string_view> parts = base::Split(grant["assertion"].at(0), ".");
  ASSERT_EQ(parts.size(), 3u);
  base::Expected<base::Value> claims = base::ParseJSON(*base::Base64URLDecode(parts[1]));
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->at("aud").as_string(), tokenURI);
  EXPECT_EQ(claims->at("sub").as_string(), "ann@example.com");
  EXPECT_EQ(claims->at("scope").as_string(), "s1 s2");
}

TEST(GoogleCredentials, RefusalsNameTheProblemAndNeverTheDocument) {
  struct Case {
    std::string text, error;
  };
  TempFile big(std::string(credguard::kMaxDocument + 1, ' '));
  const Case cases[] = {
      {R"({"type":"external_account","secret":"hidden-value"})",
       "credentials of type \"external_account\" (workload identity federation) are not "
       "supported"},
      {R"({"secret":"hidden-value"})", "credentials of type \"\" are not supported"},
      {R"({"type":"authorized_user","client_id":"c","refresh_token":"hidden-value"})",
       "authorized_user credentials are missing client_secret"},
      {R"({"type":"authorized_user","client_secret":{"v":"hidden-value"}})",
       "invalid credentials JSON: client_secret is object, not a string"},
      {R"({"type":"service_account","private_key":"hidden-value"})",
       "service account JSON is missing client_email"},
      {R"({"type":"service_account","private_key":hidden-value})", "invalid credentials JSON: "},
      {big.path.string(),
       "reading credentials file: credguard: credential refused: document too "
       "large"},
      {"/nonexistent/google-credentials.json", "reading credentials file: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    base::Expected<Credentials> creds = LoadCredentials(c.text);
    ASSERT_FALSE(creds);
    EXPECT_EQ(creds.error().Text().rfind(c.error, 0), 0u) << creds.error().Text();
    EXPECT_EQ(creds.error().Text().find("hidden-value"), std::string::npos);
  }
}

// Strict mode admits only a plain service-account key on Google's own token hosts.
TEST(GoogleCredentials, StrictModeAdmitsOnlyAServiceAccountOnGoogle) {
  nettest::TestRSAKey key;
  ASSERT_TRUE(os::Setenv("VRX_ADAPTER_STRICT_GOOGLE_CREDENTIALS", "1"));
  base::Expected<Credentials> user = LoadCredentials(AuthorizedUserJSON(std::string(kTokenURL)));
  base::Expected<Credentials> elsewhere =
      LoadCredentials(googletest::ServiceAccountJSON(key, false, "https://tokens.example/token"));
  base::Expected<Credentials> google =
      LoadCredentials(googletest::ServiceAccountJSON(key, false, std::string(kTokenURL)));
  (void)os::Unsetenv("VRX_ADAPTER_STRICT_GOOGLE_CREDENTIALS");
  ASSERT_FALSE(user);
  EXPECT_TRUE(user.error().Is(credguard::ErrCredentialRefused)) << user.error().Text();
  ASSERT_FALSE(elsewhere);
  EXPECT_TRUE(elsewhere.error().Is(credguard::ErrCredentialRefused));
  ASSERT_TRUE(google) << google.error().Text();
  EXPECT_TRUE(google->Account);
}

// The shown body is redacted first and cut after, so no piece of a secret survives the cut.
TEST(GoogleErrors, AQuotedBodyIsRedactedBeforeItIsCut) {
  const std::string secret = "refresh-token-value-0123456789";
  const std::string body = std::string(500, 'x') + " " + secret + " " + std::string(100, 'y');
  const std::string secrets[] = {secret};
  const base::Error err = ParseHTTPError(400, "https://oauth2.example/token", body, secrets);
  EXPECT_EQ(err.Text().find("refresh-token"), std::string::npos) << err.Text();
  EXPECT_EQ(err.Text().substr(err.Text().size() - 3), "...");
  EXPECT_EQ(err.As<HTTPError>()->Body, body);  // kept whole for deciding by
}

}  // namespace
}  // namespace google
