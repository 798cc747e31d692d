// What the files of this folder that speak TLS share: the per-connection settings of a client
// session and the translation of a failed handshake into an error. Not for use outside net/,
// but for the Event Hubs client, which drives its own TLS socket under its AMQP engine.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "net/tls.h"

struct ssl_st;
struct x509_store_st;

namespace net::detail {

// Adds the operating system's trusted roots to `store`; false when none can be found.
// One implementation per system (posix/, windows/).
bool AddSystemRoots(x509_store_st* store);

// The trusted roots of a client configuration (for libraries that build their own context).
x509_store_st* TrustStore(const TLSClientConfig& config);

// Names the server for SNI and turns on host-name (or IP address) verification of `host`.
bool PrepareClientSession(ssl_st* ssl, const std::string& host);

// The error for a failed client handshake: kCertificate naming the verification problem when
// the peer's certificate did not verify, else `fallback` wrapped.
base::Error HandshakeError(ssl_st* ssl, const std::string& host, std::string_view fallback);

// The text of OpenSSL's most recent error on this thread (and clears the queue).
std::string LastOpenSSLError();

}  // namespace net::detail
