// The console entry of the executable: version request, crash reporting, loading, starting
// every configuration, the health endpoint, and waiting for an adapter to stop or for the
// process to be asked to end.
#pragma once

#include <string>
#include <vector>

#include "host/conf_watcher.h"

namespace host {

// Runs the program with the arguments after its name; returns or ends with the exit code.
// Cloud-managed configurations are polled every confPollInterval.
int Main(const std::vector<std::string>& args, base::Duration confPollInterval = kConfPollInterval);

}  // namespace host
