// Turning one configuration and an adapter-type string into a running adapter: the member's
// client options are routed through the host (a log limiter per start, acknowledgement and
// back-pressure stamps, the pending crash report, the host's architecture string), the
// adapter's constructor is called, and the configuration in use is printed when asked.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "host/config.h"
#include "lib/vrxclient/options.h"
#include "support/utils/adapter.h"

namespace host {

inline constexpr std::string_view kArchitecture = "vrx_adapter";

// The last acknowledgement and back-pressure times of one adapter start, printed every 10
// seconds for the rest of the process.
struct AdapterStats {
  std::mutex M;
  base::SysTime LastAck;
  base::SysTime LastBackPressure;
};

// The per-adapter set-up of one member's client options. The statistics line runs on clock.
vrxclient::ClientOptions ApplyLogging(vrxclient::ClientOptions opts,
                                      base::Clock& clock = base::Clock::Real());

// Starts the adapter of type from conf (taken by value: the caller's copy stays as it was).
base::Expected<utils::Started> RunAdapter(const base::Context& ctx, std::string_view type,
                                          bool show, Configuration conf);

}  // namespace host
