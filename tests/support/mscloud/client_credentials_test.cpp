// The client-credentials transport against loopback token endpoints and APIs: the GCC
// audience's one-time fallback, permanent refusals, and refusals that quote the secret.
#include "support/mscloud/client_credentials.h"

#include <gtest/gtest.h>

#include <mutex>

#include "test_pki.h"
#include "test_server.h"

namespace mscloud {
namespace {

using nettest::TestHTTPServer;
using nettest::TestRequest;

// The GCC cloud's host is played by 127.0.0.1 over TLS; the token endpoint hands out a token
// per audience, and the API refuses the GCC one.
struct GCC {
  // The members' order matters: cert is issued by ca, api is given the address of cert, and both
  // servers' handlers use mu and the fields declared before them. Since members are destroyed in
  // reverse, the servers go first, while what their handlers touch still exists. Keep the two
  // servers last.
  nettest::TestCA ca;
  nettest::IssuedCert cert = ca.Issue({"localhost"}, {"127.0.0.1"});
  std::mutex mu;
  std::vector<std::string> resources;
  bool invalidResource = false;
  bool acceptGCC = false;
  TestHTTPServer tokens{[this](const TestRequest& req) {
    std::lock_guard<std::mutex> l(mu);
    // The body is form-encoded, which turns the colon and slashes of the audience into percent
    // escapes but leaves letters, dots and hyphens alone. Searching for the bare host therefore
    // works without decoding, and manage.office.com does not contain it.
    const bool gcc = req.Body.find("manage-gcc.office.com") != std::string::npos;
    // Recorded before the refusal below, so a GCC request that gets a 400 still counts as asked.
    resources.push_back(gcc ? "gcc" : "commercial");
    if (gcc && invalidResource) {
      return TestHTTPServer::Response(400, R"({"error":"invalid_resource"})");
    }
    // The token is a single letter, g or c, which lets the API handler tell the audience from the
    // Authorization header alone. The lifetime is a JSON string here, where the redirect test
    // sends a number.
    return TestHTTPServer::Response(
        200, std::string(R"({"access_token":")") + (gcc ? "g" : "c") + R"(","expires_in":"3600"})");
  }};
  TestHTTPServer api{[this](const TestRequest& req) {
                       std::lock_guard<std::mutex> l(mu);
                       // The commercial token is accepted whatever the flags say. The GCC one gets
                       // a 401 unless acceptGCC is set, and that 401 is what starts the fallback.
                       const bool ok =
                           req.Headers.Get("Authorization") == "Bearer c" ||
                           (acceptGCC && req.Headers.Get("Authorization") == "Bearer g");
                       return TestHTTPServer::Response(ok ? 200 : 401, "{}");
                     },
                     &cert};

  // The callback keeps a reference to warnings, so the vector must outlive the transport; the
  // tests declare it first. Each call adds one entry, which makes its size the number of fallbacks
  // reported.
  ClientCredentialsTransport Make(std::vector<std::string>& warnings) {
    net::ClientCredentials creds;
    creds.TokenURL = tokens.URL("/token");
    creds.Params = {{"resource", "https://manage-gcc.office.com"}};
    // The host given as the third argument has to be the one in Request's URL for the API to be
    // taken for the GCC cloud.
    return ClientCredentialsTransport(creds, "https://manage.office.com", "127.0.0.1", true,
                                      std::chrono::seconds(900),
                                      [&] { warnings.push_back("fell back"); });
  }
  net::HTTPClient Client() {
    net::HTTPClientOptions o;
    // The API's certificate comes from a CA made for this fixture, which no system store holds, so
    // without this the TLS handshake would fail.
    o.TLS = *net::TLSClientConfig::WithExtraPEM(ca.CertPEM());
    o.Proxy = net::ProxyMode::kOff;
    return net::HTTPClient(o);
  }
  net::HTTPRequest Request() {
    net::HTTPRequest r;
    r.URL = "https://127.0.0.1:" + std::to_string(api.Port()) + "/feed";
    return r;
  }
};

TEST(ClientCredentials, GCCFallsBackOnceToTheCommercialAudience) {
  GCC g;
  std::vector<std::string> warnings;
  ClientCredentialsTransport tt = g.Make(warnings);
  net::HTTPClient client = g.Client();
  auto resp = tt.RoundTrip(base::Context(), client, g.Request());
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->Status, 200);
  // One round trip makes both token requests: token g earns a 401 from the API, then token c is
  // fetched and the call is repeated with it, giving the 200.
  EXPECT_EQ(g.resources, (std::vector<std::string>{"gcc", "commercial"}));
  EXPECT_EQ(warnings.size(), 1u);
  EXPECT_EQ(tt.GCCState(), ClientCredentialsTransport::kGCCFellBack);
  ASSERT_TRUE(tt.RoundTrip(base::Context(), client, g.Request()));
  EXPECT_EQ(g.resources.size(), 2u);  // the commercial token is cached
  EXPECT_EQ(warnings.size(), 1u);
}

TEST(ClientCredentials, GCCProvenKeepsItsAudience) {
  GCC g;
  g.acceptGCC = true;
  std::vector<std::string> warnings;
  ClientCredentialsTransport tt = g.Make(warnings);
  net::HTTPClient client = g.Client();
  ASSERT_EQ(tt.RoundTrip(base::Context(), client, g.Request())->Status, 200);
  EXPECT_EQ(tt.GCCState(), ClientCredentialsTransport::kGCCProven);
  // The same token g is now refused. Because the audience was already proven, the 401 is returned
  // as it is, with no commercial token requested and no warning.
  g.acceptGCC = false;  // a later refusal is the caller's to see
  EXPECT_EQ(tt.RoundTrip(base::Context(), client, g.Request())->Status, 401);
  EXPECT_EQ(g.resources, (std::vector<std::string>{"gcc"}));
  EXPECT_TRUE(warnings.empty());
}

TEST(ClientCredentials, InvalidResourceRetriesWithTheCommercialAudience) {
  GCC g;
  // The refusal now comes from the token endpoint as a 400, so no GCC token exists and the API
  // never sees one. The fallback must end in the same place as after a 401 from the API.
  g.invalidResource = true;
  std::vector<std::string> warnings;
  ClientCredentialsTransport tt = g.Make(warnings);
  net::HTTPClient client = g.Client();
  auto resp = tt.RoundTrip(base::Context(), client, g.Request());
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->Status, 200);
  EXPECT_EQ(g.resources, (std::vector<std::string>{"gcc", "commercial"}));
  EXPECT_EQ(warnings.size(), 1u);
}

TEST(ClientCredentials, RefusedCredentialsArePermanent) {
  TestHTTPServer tokens([](const TestRequest&) {
    return TestHTTPServer::Response(401, R"({"error":"invalid_client"})", {}, "Unauthorized");
  });
  net::ClientCredentials creds;
  creds.TokenURL = tokens.URL("/token");
  creds.ClientSecret = "s3cret";
  ClientCredentialsTransport tt(creds, "https://manage.office.com", "manage-gcc.office.com", false,
                                std::chrono::seconds(900), nullptr);
  net::HTTPClient client;
  net::HTTPRequest req;
  req.URL = tokens.URL("/feed");
  auto resp = tt.RoundTrip(base::Context(), client, req);
  ASSERT_FALSE(resp);
  // Searching backwards from position 0 can match only at the start, so this checks a prefix and
  // leaves the rest of the message free.
  EXPECT_EQ(resp.error().Text().rfind("token endpoint 401 Unauthorized: ", 0), 0u)
      << resp.error().Text();
  // An assertion, because the next line dereferences the result and would crash on null.
  ASSERT_TRUE(resp.error().As<TokenFailure>());
  EXPECT_FALSE(resp.error().As<TokenFailure>()->Transient);
  EXPECT_EQ(resp.error().Text().find("s3cret"), std::string::npos);

  // An endpoint whose description quotes the form it was sent.
  TestHTTPServer echoing([](const TestRequest& req) {
    return TestHTTPServer::Response(
        400, R"({"error":"invalid_request","error_description":"bad form: )" + req.Body + "\"}", {},
        "Bad Request");
  });
  creds.TokenURL = echoing.URL("/token");
  // Form encoding changes the space and the ampersand, so the echoed secret is spelled differently
  // from the configured one. Redaction that looked only for the raw text would miss it; the check
  // below searches for the leading s3cret, which both spellings share.
  creds.ClientSecret = "s3cret with spaces&more";
  ClientCredentialsTransport echoed(creds, "https://manage.office.com", "manage-gcc.office.com",
                                    false, std::chrono::seconds(900), nullptr);
  req.URL = echoing.URL("/feed");
  resp = echoed.RoundTrip(base::Context(), client, req);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Text().rfind("token endpoint 400 Bad Request: ", 0), 0u)
      << resp.error().Text();
  // Hiding the secret must not throw away the rest of the endpoint's description.
  EXPECT_NE(resp.error().Text().find("bad form"), std::string::npos) << resp.error().Text();
  EXPECT_EQ(resp.error().Text().find("s3cret"), std::string::npos) << resp.error().Text();
  ASSERT_TRUE(resp.error().As<TokenFailure>());
  EXPECT_FALSE(resp.error().As<TokenFailure>()->Transient);
}

// The form holds the client secret: a token endpoint that sends it on to another origin with
// 307 or 308 (which keep the method and the body) gets no request there, and the refusal is
// reported without the secret.
TEST(ClientCredentials, ATokenRedirectToAnotherOriginGetsNothing) {
  TestHTTPServer elsewhere([](const TestRequest&) {
    return TestHTTPServer::Response(200, R"({"access_token":"planted","expires_in":3600})");
  });
  for (const int status : {307, 308}) {
    SCOPED_TRACE(status);
    // Both servers are on loopback, but their ports differ, and that is enough to make them
    // different origins.
    TestHTTPServer tokens([&](const TestRequest&) {
      return TestHTTPServer::Response(status, "", {{"Location", elsewhere.URL("/token")}});
    });
    net::ClientCredentials creds;
    creds.TokenURL = tokens.URL("/token");
    creds.ClientSecret = "s3cret-form-value";
    ClientCredentialsTransport tt(creds, "https://manage.office.com", "manage-gcc.office.com",
                                  false, std::chrono::seconds(900), nullptr);
    net::HTTPClient client;
    net::HTTPRequest req;
    req.URL = tokens.URL("/feed");
    auto resp = tt.RoundTrip(base::Context(), client, req);
    ASSERT_FALSE(resp);
    ASSERT_TRUE(resp.error().As<TokenFailure>());
    EXPECT_EQ(resp.error().Text().find("s3cret"), std::string::npos) << resp.error().Text();
  }
  // Checked after the loop so that it covers both statuses. Had either redirect been followed, the
  // request would be recorded here.
  EXPECT_TRUE(elsewhere.Requests().empty());
}

}  // namespace
}  // namespace mscloud
