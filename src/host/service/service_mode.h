// The executable's service actions, chosen by a first argument that begins with "-":
// "-install:NAME" and "-remove:NAME" from a console, "-run:NAME" as the service manager
// starts the installed service, and "-debug" to run the service in this console.
#pragma once

#include <string>
#include <vector>

#include "base/expected.h"
#include "host/service/service_handler.h"

namespace host {

// `rest` holds the arguments after the action: the adapter type and its configuration.
base::Expected<void> ServiceMode(const std::string& action, const std::vector<std::string>& rest,
                                 const ServiceRunner& runner);

// Creates the service NAME, which runs `exe` with "-run:NAME" and `rest`, and starts it.
base::Expected<void> InstallAdapterService(const std::string& exe, const std::string& name,
                                           const std::vector<std::string>& rest);
// Stops and deletes the service NAME.
base::Expected<void> RemoveAdapterService(const std::string& name);

}  // namespace host
