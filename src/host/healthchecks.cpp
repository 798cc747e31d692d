#include "host/healthchecks.h"

#include <fmt/format.h>

#include "base/json.h"
#include "host/log.h"

namespace host {

net::HTTPServerResponse HealthHandler(const net::HTTPServerRequest&) {
  net::HTTPServerResponse r;
  r.Headers.Set("Content-Type", "application/json");
  r.Body = base::WriteJSON(base::Object{{"status", "ok"}});
  return r;
}

base::Expected<std::unique_ptr<net::HTTPServer>> StartHealthChecks(int64_t port) {
  net::HTTPServerOptions o;
  o.Address = fmt::format(":{}", port);
  o.Handler = HealthHandler;
  o.OnWriteError = [](const base::Error& e) {
    (void)LogError("healthcheck response error: {}", e);
  };
  return net::HTTPServer::Start(std::move(o));
}

}  // namespace host
