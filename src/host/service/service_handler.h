// The service's own run: the adapters of its configurations, started one by one under the
// service manager (or the console that stands in for it), and stopped together on a Stop or
// Shutdown request or when any of them stops by itself. A service has no cloud-managed
// configurations, no adapter set and no health endpoint.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "host/config.h"
#include "os/service.h"
#include "support/utils/adapter.h"

namespace host {

inline constexpr std::string_view kServiceErrorFile = "hv_adapter.log";

struct ServiceRunner {
  // Starts one configuration as `type` (the host's dispatch in the product).
  std::function<base::Expected<utils::Started>(std::string_view type, Configuration conf)> Start;
  // Gives the network time to come up before the first adapter dials.
  std::function<void()> WaitForNetwork;
  // The error file; the working directory's kServiceErrorFile in the product.
  std::string ErrorFile = std::string(kServiceErrorFile);
};

// The runner the executable uses.
ServiceRunner ProductServiceRunner();

// The service handler over the configurations given by `args` (an adapter type and a file or
// parameters); the result is the service's exit code.
uint32_t RunServiceAdapters(os::ServiceSession& session, const std::vector<std::string>& args,
                            const ServiceRunner& runner);

// Replaces the error file's content with text; failures are ignored, as there is nowhere left
// to report them.
void SaveErrorOnDisk(const std::string& path, std::string_view text);

}  // namespace host
