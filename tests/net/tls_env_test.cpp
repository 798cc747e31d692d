// Its own executable: the default trust is built once per process, on first use, so the
// variable must be set before anything else makes a TLS connection.
#include <gtest/gtest.h>

#include <cstdlib>

#include "net/http_client.h"
#include "os/env.h"
#include "test_server.h"

namespace net {
namespace {

TEST(DefaultTrust, AddsTheCertificatesOfSSLCertFile) {
  nettest::TestCA ca;
  auto cert = ca.Issue();
  nettest::TestHTTPServer server(
      [](const nettest::TestRequest&) { return nettest::TestHTTPServer::Response(200, "ok"); },
      &cert);
  (void)os::Setenv("SSL_CERT_FILE", ca.CertFile());
  HTTPClient client;
  auto r = client.Do(base::Context(), {.URL = server.URL()});
  (void)os::Unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Body, "ok");
}

}  // namespace
}  // namespace net
