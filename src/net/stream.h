// A client byte stream over TCP, plain or TLS from the first byte, for line protocols that
// speak one command at a time on the calling thread. Every call waits under a Context, whose
// cancellation or deadline interrupts the dial, the handshake, a read or a write.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/expected.h"
#include "net/tls.h"

namespace net {

// The error of a read after the peer closed the connection (kEOF).
inline constexpr base::ErrorId ErrStreamClosed{"connection closed by the peer",
                                               base::ErrorKind::kEOF};

struct StreamDialOptions {
  // False: plain TCP. True: TLS, verifying the server's chain and name against `Trust`.
  bool UseTLS = true;
  TLSClientConfig Trust;
};

class ClientStream {
 public:
  // Connects to `address` ("host:port", "[v6]:port"); with TLS the host part names the server
  // for SNI and verification. A server that does not verify fails with kCertificate before any
  // byte of the caller's is sent.
  static base::Expected<std::unique_ptr<ClientStream>> Dial(const base::Context& ctx,
                                                            const std::string& address,
                                                            const StreamDialOptions& opts);
  ~ClientStream();
  ClientStream(const ClientStream&) = delete;
  ClientStream& operator=(const ClientStream&) = delete;

  // Reads what is available (at least one byte) into buf; ErrStreamClosed at the end.
  base::Expected<size_t> ReadSome(const base::Context& ctx, char* buf, size_t max);
  base::Expected<void> Write(const base::Context& ctx, std::string_view data);
  // Closes the connection (TLS without a closing exchange); later calls fail. Idempotent.
  void Close();

  struct Impl;

 private:
  explicit ClientStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Splits "host:port" or "[v6]:port" (the port is required); kInvalid otherwise.
base::Expected<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view address);

}  // namespace net
