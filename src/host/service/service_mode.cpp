/*
 * Turns the program's first argument into a service action. ServiceMode splits it into a verb and
 * a name, then hands over to the service manager's run, a console run, an install or a removal.
 * Install and remove both ask whether the service exists before they change anything, and a
 * failing step ends the action with its error.
 */
#include "host/service/service_mode.h"

#include "host/log.h"
#include "os/env.h"
#include "os/service.h"

namespace host {

base::Expected<void> InstallAdapterService(const std::string& exe, const std::string& name,
                                           const std::vector<std::string>& rest) {
  TRY_ASSIGN(const bool exists, os::ServiceExists(name));
  if (exists) return base::Errorf("service {} already exists", name);
  std::vector<std::string> startArgs{"-run:" + name};
  startArgs.insert(startArgs.end(), rest.begin(), rest.end());
  os::ServiceDefinition def;
  def.Name = name;
  def.DisplayName = "Halvora Adapter - " + name;
  def.Description = "Halvora Adapter";
  // For name "a" and rest {"t", "c.yaml"} the command line becomes exe, "-run:a", "t", "c.yaml",
  // so the later start gets its configuration back through `rest`.
  def.CommandLine.push_back(exe);
  def.CommandLine.insert(def.CommandLine.end(), startArgs.begin(), startArgs.end());
  TRY(os::InstallService(def, startArgs));
  Log("Service {} installed.", name);
  return {};
}

base::Expected<void> RemoveAdapterService(const std::string& name) {
  TRY_ASSIGN(const bool exists, os::ServiceExists(name));
  if (!exists) return base::Errorf("service {} is not installed", name);
  std::string status;
  // A failed stop is only logged, so that a service which cannot be stopped can still be deleted.
  if (auto stopped = os::StopService(name, status); !stopped) {
    (void)LogError("Control.Stop(): {} / {}", stopped.error(), status);
  }
  TRY(os::DeleteService(name));
  Log("Service {} uninstalled.", name);
  return {};
}

base::Expected<void> ServiceMode(const std::string& action, const std::vector<std::string>& rest,
                                 const ServiceRunner& runner) {
  // Holds `rest` and `runner` by reference, so the handler must not outlive this call.
  const os::ServiceHandler handler = [&](os::ServiceSession& session) {
    return RunServiceAdapters(session, rest, runner);
  };
  if (action == "-debug") return os::RunServiceInConsole("test-service", handler);
  const size_t colon = action.find(':');
  if (colon == std::string::npos) {
    return base::Error("usage: [-install:svcName | -remove:svcName | -run:svcName | debug]");
  }
  const std::string verb = action.substr(0, colon);
  const std::string name = action.substr(colon + 1);
  // Asked before the verb is looked at: under the service manager the handler runs whatever the
  // verb says.
  TRY_ASSIGN(const bool managed, os::StartedByServiceManager());
  if (managed) return os::RunService(name, handler);
  if (verb == "-install") {
    TRY_ASSIGN(const std::string exe, os::ExecutablePath());
    return InstallAdapterService(exe, name, rest);
  }
  if (verb == "-remove") return RemoveAdapterService(name);
  return base::Errorf("unknown action: {}", verb);
}

}  // namespace host
