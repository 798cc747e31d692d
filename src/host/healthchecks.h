// The optional health endpoint: an HTTP server on every interface at the configured port that
// answers every method and path with {"status":"ok"}. It runs until the process ends.
#pragma once

#include <cstdint>
#include <memory>

#include "base/expected.h"
#include "net/http_server.h"

namespace host {

net::HTTPServerResponse HealthHandler(const net::HTTPServerRequest& request);

// Fails when the port cannot be listened on.
base::Expected<std::unique_ptr<net::HTTPServer>> StartHealthChecks(int64_t port);

}  // namespace host
