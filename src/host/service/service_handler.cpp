#include "host/service/service_handler.h"

#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/context.h"
#include "host/dispatch.h"
#include "host/load.h"
#include "host/log.h"
#include "host/log_limiter.h"
#include "lib/halvora/client.h"
#include "net/lookup.h"
#include "net/proxy.h"
#include "net/url.h"
#include "os/files.h"

namespace host {
namespace {

// Why the service ends: a stop request, or an adapter that stopped by itself. Shared with the
// callbacks, which can outlive the handler's frame.
struct StopWait {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;

  void Notify() {
    {
      std::lock_guard lock(mu);
      stop = true;
    }
    cv.notify_all();
  }
};

void closeAll(std::vector<std::unique_ptr<utils::VRXClient>>& adapters) {
  for (auto& a : adapters) (void)a->Close();
}

}  // namespace

void SaveErrorOnDisk(const std::string& path, std::string_view text) {
  (void)os::WriteFile(path, text, 0644);
}

uint32_t RunServiceAdapters(os::ServiceSession& session, const std::vector<std::string>& args,
                            const ServiceRunner& runner) {
  session.Report(os::ServiceState::kStartPending);
  // Listening from the start: a Stop that comes while the adapters start is kept, and honoured
  // as soon as they run.
  auto wait = std::make_shared<StopWait>();
  session.OnControl([wait](os::ServiceControl c) {
    if (c.Kind == os::ServiceControl::kOther) {
      (void)LogError("unexpected control request: #{}", c.Fields);
      return;
    }
    wait->Notify();
  });
  auto loaded = ParseConfigs(args);
  if (!loaded) {
    SaveErrorOnDisk(runner.ErrorFile, LogError("parseConfigs(): {}", loaded.error()));
    return 1;
  }
  if (auto proxy = net::CheckProxyEnvironment(); !proxy) {
    SaveErrorOnDisk(runner.ErrorFile, LogError("{}", proxy.error()));
    return 1;
  }
  if (runner.WaitForNetwork) runner.WaitForNetwork();
  if (loaded->Configs.empty()) {
    (void)LogError("no configs to run");
    return 1;
  }

  std::vector<std::unique_ptr<utils::VRXClient>> adapters;
  for (Configuration& conf : loaded->Configs) {
    Log("starting adapter: {}", loaded->AdapterType);
    auto started = runner.Start(loaded->AdapterType, std::move(conf));
    if (!started) {
      SaveErrorOnDisk(runner.ErrorFile, LogError("runAdapter(): {}", started.error()));
      // What already runs is closed, so that nothing it admitted is lost.
      closeAll(adapters);
      return 1;
    }
    adapters.push_back(std::move(started->Adapter));
    started->Stopped->OnClose([wait] { wait->Notify(); });
  }

  session.Report(os::ServiceState::kRunning);
  {
    std::unique_lock lock(wait->mu);
    wait->cv.wait(lock, [&] { return wait->stop; });
  }
  // Every adapter drains before the service says it has stopped: the manager may end the
  // process as soon as it has.
  session.Report(os::ServiceState::kStopPending);
  closeAll(adapters);
  FlushLogLimiters(true);
  return 0;
}

ServiceRunner ProductServiceRunner() {
  ServiceRunner r;
  r.Start = [](std::string_view type, Configuration conf) {
    return RunAdapter(base::Context(), type, false, std::move(conf));
  };
  // A service started at boot may come up before the network: wait for the platform's API
  // host to resolve, five tries two seconds apart, then go on regardless.
  r.WaitForNetwork = [] {
    auto api = net::Url::Parse(halvora::DefaultAPIURL());
    if (!api) return;
    for (int i = 0; i < 5; ++i) {
      if (net::LookupHost(std::string(api->Host()))) return;
      (void)base::Context().Sleep(std::chrono::seconds(2));
    }
  };
  return r;
}

}  // namespace host
