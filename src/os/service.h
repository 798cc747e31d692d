// The system's service manager: installing and removing a service, running this process as
// one when the manager starts it, and running the same handler in a console for debugging.
// Only Windows has such a manager; elsewhere every call but the console runner fails with
// ErrServiceUnsupported.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/expected.h"

namespace os {

inline constexpr base::ErrorId ErrServiceUnsupported{"not supported on this system",
                                                     base::ErrorKind::kUnsupported};

enum class ServiceState { kStartPending, kRunning, kStopPending, kStopped };

struct ServiceControl {
  enum Kind { kStop, kShutdown, kOther } Kind = kStop;
  uint32_t Code = 0;  // the system's control code
  // Every field of the request in decimal, for the log of one that is not understood:
  // "{code event-type event-data {current status} context}".
  std::string Fields;
};

// What a running handler is given: it reports its state, and control requests reach the
// callback it sets (on a thread of the system's; Interrogate is answered without it).
class ServiceSession {
 public:
  virtual ~ServiceSession() = default;
  virtual void Report(ServiceState state) = 0;
  virtual void OnControl(std::function<void(ServiceControl)> onControl) = 0;
};

// Runs the service to its end; the result is its exit code (0 for success).
using ServiceHandler = std::function<uint32_t(ServiceSession&)>;

struct ServiceDefinition {
  std::string Name;
  std::string DisplayName;
  std::string Description;
  // The program and its arguments, stored as one command line for the manager to start.
  std::vector<std::string> CommandLine;
};

// Whether the service manager started this process.
base::Expected<bool> StartedByServiceManager();
// Connects this process to the service manager as the service `name` and returns when the
// handler has ended.
base::Expected<void> RunService(const std::string& name, const ServiceHandler& handler);
// Runs the handler in this console: every interrupt or termination request becomes a Stop.
// Works on every system.
base::Expected<void> RunServiceInConsole(const std::string& name, const ServiceHandler& handler);

// Whether a service of that name exists.
base::Expected<bool> ServiceExists(const std::string& name);
// Creates the service (automatic start, its own process) and starts it with startArgs.
// Creation failures come back as they are; a start failure leaves the service installed.
base::Expected<void> InstallService(const ServiceDefinition& def,
                                    const std::vector<std::string>& startArgs);
// Asks the service to stop. `status` receives the manager's answer as text
// ("{state accepted-controls checkpoint wait-hint pid exit-code service-exit-code}"), also
// when the request fails.
base::Expected<void> StopService(const std::string& name, std::string& status);
base::Expected<void> DeleteService(const std::string& name);

}  // namespace os
