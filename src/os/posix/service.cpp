#include "os/service.h"

namespace os {

// No service manager here: systemd and its kin run the console program as it is.
base::Expected<bool> StartedByServiceManager() { return false; }

base::Expected<void> RunService(const std::string&, const ServiceHandler&) {
  return base::Error(ErrServiceUnsupported);
}

base::Expected<bool> ServiceExists(const std::string&) {
  return base::Error(ErrServiceUnsupported);
}

base::Expected<void> InstallService(const ServiceDefinition&, const std::vector<std::string>&) {
  return base::Error(ErrServiceUnsupported);
}

base::Expected<void> StopService(const std::string&, std::string&) {
  return base::Error(ErrServiceUnsupported);
}

base::Expected<void> DeleteService(const std::string&) {
  return base::Error(ErrServiceUnsupported);
}

}  // namespace os
