// The syslog receiver over any ingestion client: tests give it a recording one, the host's
// constructor the real client, made only once the port is listening.
#pragma once

#include <memory>

#include "adapters/local/syslog/syslog.h"
#include "base/clock.h"
#include "base/expected.h"
#include "net/ip_addr.h"
#include "support/utils/client_view.h"

namespace vrx_syslog {

// A started receiver and what tests look at of it.
struct StartedSyslog {
  utils::Started Started;
  net::Endpoint Local;  // the bound address (port 0 picks one)
};

// With a null sink the ingestion client is made from client_options after listening.
base::Expected<StartedSyslog> newSyslogAdapter(const base::Context& ctx,
                                               std::unique_ptr<utils::Sink> sink,
                                               SyslogConfig conf);

}  // namespace vrx_syslog
