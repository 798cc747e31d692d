#include "host/tool.h"

#include "base/context.h"
#include "host/adapter_set.h"
#include "host/conf_update_client/conf_update.h"
#include "host/config_start.h"
#include "host/crash_report.h"
#include "host/dispatch.h"
#include "host/healthchecks.h"
#include "host/load.h"
#include "host/log.h"
#include "host/log_limiter.h"
#include "host/service/service_mode.h"
#include "host/usage.h"
#include "host/version.h"
#include "net/proxy.h"
#include "os/limits.h"
#include "os/memory.h"
#include "os/signals.h"

namespace host {
namespace {

// A start-up failure: what already runs is closed first, so that nothing it admitted is lost.
[[noreturn]] void failStartup(AdapterSet& set) {
  (void)set.CloseAll();
  ExitProcess(1);
}

}  // namespace

int Main(const std::vector<std::string>& args, base::Duration confPollInterval) {
  const std::string first = args.empty() ? "" : args[0];
  if (first == "-V" || first == "-version" || first == "--version") {
    WriteStdout(BuildVersion() + "\n");
    return 0;
  }
  Log("starting {}", BuildVersion());
  os::IgnoreBrokenPipes();
  // The syslog receiver alone may hold thousands of connections.
  (void)os::RaiseOpenFileLimit();
  if (!first.starts_with("-install") && !first.starts_with("-remove")) InitCrashReporting(args);

  if (first.starts_with("-")) {
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (auto done = ServiceMode(first, rest, ProductServiceRunner()); !done) {
      (void)LogError("service: {}", done.error());
      return 1;
    }
    return 0;
  }

  auto loaded = ParseConfigs(args);
  if (!loaded) {
    PrintUsage();
    (void)LogError("\nerror: {}", loaded.error());
    return 1;
  }
  // A proxy variable that does not parse would send traffic around the proxy it names.
  if (auto proxy = net::CheckProxyEnvironment(); !proxy) {
    (void)LogError("\nerror: {}", proxy.error());
    return 1;
  }
  if (loaded->Configs.empty()) {
    (void)LogError("no configs to run");
    return 1;
  }

  // Made before any adapter can take descriptors: a syslog receiver flooded with connections
  // at start would otherwise leave none for catching stop requests, and the collector would
  // stop.
  if (auto r = os::PrepareStopRequests(); !r) {
    (void)LogError("error catching stop requests: {}", r.error());
    return 1;
  }
  const base::Context background;
  std::shared_ptr<AdapterSet> set = AdapterSet::Make();
  // The watchers' reports would only repeat what the reloads themselves write.
  NewWatcherFn newWatcher = [](const std::string& oid, const std::string& guid) {
    return confupdateclient::NewConfUpdateClient(oid, guid,
                                                 std::make_shared<halvora::HVLoggerLeveled>());
  };
  ConfigStarter starter(
      set,
      [&background](std::string_view type, Configuration conf, bool show) {
        return RunAdapter(background, type, show, std::move(conf));
      },
      std::move(newWatcher), background, confPollInterval);
  int64_t healthPort = 0;
  for (Configuration& conf : loaded->Configs) {
    if (!starter.StartConfig(loaded->AdapterType, conf)) failStartup(*set);
    if (conf.General.Healthcheck != 0) healthPort = conf.General.Healthcheck;
  }
  std::unique_ptr<net::HTTPServer> health;
  if (healthPort != 0) {
    auto started = StartHealthChecks(healthPort);
    if (!started) {
      (void)LogError("error starting healthchecks: {}", started.error());
      failStartup(*set);
    }
    health = std::move(*started);
  }

  // Every adapter has started: what starting alone touched of the code goes back.
  os::ReleaseStartupPages();
  // From here on an interrupt or termination request ends the wait below instead of the
  // process.
  if (auto r = os::CatchStopRequests(); !r) {
    (void)LogError("error catching stop requests: {}", r.error());
    failStartup(*set);
  }
  if (os::WaitForStopRequest(set->Stopped())) {
    Log("received signal to exit");
  } else {
    Log("client stopped");
  }
  if (!set->CloseAll()) ExitProcess(1);
  FlushLogLimiters(true);
  Log("exited");
  // A reload that left nothing running is a failure, so that a supervisor starts us again.
  ExitProcess(starter.ReloadFailed() ? 1 : 0);
}

}  // namespace host
