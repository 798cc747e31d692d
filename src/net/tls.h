// TLS settings for both ends. A configuration builds its OpenSSL context once; copies share
// it, so a thousand connections made with one configuration share one context and one set of
// trusted roots. A client always verifies the server's chain and host name: nothing switches
// verification off. Verification failures surface as base::ErrorKind::kCertificate.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/expected.h"

struct ssl_ctx_st;

namespace net {

// Trust of a TLS client: the system's roots (the ROOT store on Windows), the certificates of
// the file named by SSL_CERT_FILE when it is set, and any certificates added from PEM text.
class TLSClientConfig {
 public:
  // The process's default configuration (system roots and SSL_CERT_FILE), built on first
  // use and shared by every default-constructed configuration.
  TLSClientConfig();
  // The default trust plus every certificate in `pem` (one or more PEM blocks). Fails with
  // kInvalid when the text holds no certificate or one that does not parse.
  static base::Expected<TLSClientConfig> WithExtraPEM(std::string_view pem);

  // The shared context, for the files of this folder that speak TLS.
  ssl_ctx_st* Native() const;

  struct Impl;

 private:
  explicit TLSClientConfig(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// A TLS server: one certificate chain and key from PEM files, and optionally client
// certificates required and verified against a PEM bundle.
class TLSServerConfig {
 public:
  // Fails with the reason the files cannot be read or do not match.
  static base::Expected<TLSServerConfig> FromFiles(const std::string& certFile,
                                                   const std::string& keyFile);
  // Requires every client to present a certificate that verifies against the certificates of
  // `bundleFile`. A readable file without certificates leaves the pool empty, so then no
  // client can complete the handshake. Fails when the file cannot be read.
  base::Expected<void> RequireClientCertificates(const std::string& bundleFile);

  ssl_ctx_st* Native() const;

  struct Impl;

 private:
  explicit TLSServerConfig(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace net
