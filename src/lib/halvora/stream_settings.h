// Where and how an organization's live output stream connects, and the waits it keeps. The
// defaults are the platform's; tests put in their own host, trust, clock and shorter waits.
#pragma once

#include <chrono>
#include <string>

#include "base/clock.h"
#include "net/tls.h"

namespace halvora {

struct StreamSettings {
  // host[:port] of the streaming endpoint, reached as "wss://<Host>/ws".
  std::string Host = DefaultStreamHost();
  net::TLSClientConfig TLS;  // the system's roots and SSL_CERT_FILE
  base::Clock* Clock = &base::Clock::Real();

  base::Duration DialTimeout = std::chrono::seconds(5);  // TCP, TLS and upgrade together
  base::Duration ConfirmTimeout = std::chrono::seconds(10);
  base::Duration ReadTimeout = std::chrono::seconds(121);  // per data message
  base::Duration QueueWait = std::chrono::seconds(10);     // for room in the stream's queue
  base::Duration RetryWait = std::chrono::seconds(5);      // after a failed reconnect
  base::Duration SweepEvery = std::chrono::seconds(30);    // expiry of collectors

  // HV_STREAM_HOST when set, else the build's default.
  static std::string DefaultStreamHost();
};

}  // namespace halvora
