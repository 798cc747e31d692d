// Its own executable: the default trust is built once per process, on first use, so the
// variable must be set before anything else makes a TLS connection.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <string>

#include "net/http_client.h"
#include "net/tls_detail.h"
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

#ifndef _WIN32
// The system's roots are decoded when a chain asks for them: a fresh context holds only its
// extra certificate, an intermediate that a system root issued verifies and brings that root
// in, and a certificate that none issued does not verify.
TEST(SystemTrust, FindsTheIssuerOfAChainAmongTheSystemRoots) {
  const char* data = std::getenv("ADAPTER_TEST_DATA");
  if (data == nullptr) GTEST_SKIP() << "ADAPTER_TEST_DATA is not set";
  nettest::TestCA other("hv test authority nobody trusts");
  nettest::TestCA extra;
  // SSL_CERT_FILE adds a file's certificates whole, and some machines point it at the system
  // bundle itself: the system's own roots are what this is about.
  const char* certFile = std::getenv("SSL_CERT_FILE");
  const std::string savedCertFile = certFile != nullptr ? certFile : "";
  (void)os::Unsetenv("SSL_CERT_FILE");
  auto trust = TLSClientConfig::WithExtraPEM(extra.CertPEM());
  if (certFile != nullptr) (void)os::Setenv("SSL_CERT_FILE", savedCertFile);
  ASSERT_TRUE(trust) << trust.error().Text();
  auto verifies = [&](X509* cert) {
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, detail::TrustStore(*trust), cert, nullptr);
    const bool ok = X509_verify_cert(ctx) == 1;
    X509_STORE_CTX_free(ctx);
    return ok;
  };
  // Issued by a root of Debian's bundle (GTS Root R1), valid until 2029.
  const std::string path = std::string(data) + "/gts-wr3.pem";
  FILE* f = std::fopen(path.c_str(), "r");
  ASSERT_NE(f, nullptr) << path;
  X509* intermediate = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  ASSERT_NE(intermediate, nullptr);
  auto held = [&] {
    return sk_X509_OBJECT_num(X509_STORE_get0_objects(detail::TrustStore(*trust)));
  };
  EXPECT_EQ(held(), 1);
  EXPECT_TRUE(verifies(intermediate));
  EXPECT_GE(held(), 2);
  X509_free(intermediate);

  BIO* bio = BIO_new_mem_buf(other.CertPEM().data(), static_cast<int>(other.CertPEM().size()));
  X509* stranger = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(stranger, nullptr);
  EXPECT_FALSE(verifies(stranger));
  X509_free(stranger);
}
#endif

}  // namespace
}  // namespace net
