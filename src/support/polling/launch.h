// What the polling adapters' constructors share: the HTTP client set as vendors' APIs want it,
// and the hand-over to the host, in which the ingestion client is the sink a test gave or a new
// one, the adapter is built on it and started, and the host gets it with its stopped signal.
#pragma once

#include <chrono>
#include <memory>
#include <utility>

#include "base/context.h"
#include "base/expected.h"
#include "base/signal.h"
#include "net/http_client.h"
#include "support/utils/adapter.h"
#include "support/utils/client_view.h"

namespace polling {

// Starts an adapter that is built already.
template <class Adapter>
utils::Started Launch(std::unique_ptr<Adapter> adapter) {
  adapter->Start();
  std::shared_ptr<base::Signal> stopped = adapter->Stopped();
  return utils::Started{std::move(adapter), std::move(stopped)};
}

// Builds Adapter(conf, sink, clock) on the context's clock, with a new ingestion client from
// conf.ClientOptions unless a sink is given, and starts it.
template <class Adapter, class Config>
base::Expected<utils::Started> Launch(const base::Context& ctx, std::unique_ptr<utils::Sink> sink,
                                      Config conf) {
  if (!sink) {
    TRY_ASSIGN(sink, utils::NewClient(ctx, conf.ClientOptions));
  }
  return Launch(std::make_unique<Adapter>(std::move(conf), std::move(sink), ctx.GetClock()));
}

// The HTTP client of a vendor's API: 30 seconds a request, 10 to connect, no proxy, and
// redirects followed only within the origin asked: a token request's form secret or a bearer
// token must not reach another host, nor an answer from there pass for the vendor's. A call
// that must follow elsewhere says so with its own options.
inline net::HTTPClientOptions VendorHTTP() {
  return net::HTTPClientOptions{.Timeout = std::chrono::seconds(30),
                                .DialTimeout = std::chrono::seconds(10),
                                .Proxy = net::ProxyMode::kOff,
                                .Redirects = net::RedirectMode::kVet};
}

}  // namespace polling
