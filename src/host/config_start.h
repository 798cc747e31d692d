// Starting one configuration: say what is started, run the adapter and track it in the set.
// A cloud-managed configuration is first completed from its platform record, and its record
// is then watched on a thread of its own, which reloads the adapter when the record changes.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/adapter_set.h"
#include "host/cloud_reload.h"
#include "host/conf_watcher.h"
#include "host/config.h"

namespace host {

class ConfigStarter {
 public:
  using RunFn = std::function<base::Expected<utils::Started>(std::string_view type,
                                                             Configuration conf, bool show)>;

  // The watchers poll every interval on ctx's clock until ctx is done or the starter goes.
  ConfigStarter(std::shared_ptr<AdapterSet> set, RunFn run, NewWatcherFn newWatcher = nullptr,
                const base::Context& ctx = base::Context(),
                base::Duration interval = kConfPollInterval);
  // Stops the watchers and waits for a reload in progress.
  ~ConfigStarter();
  ConfigStarter(const ConfigStarter&) = delete;
  ConfigStarter& operator=(const ConfigStarter&) = delete;

  // Starts conf as type and tracks the adapter. conf is left as it was started, so the caller
  // reads the health port from what actually runs.
  base::Expected<void> StartConfig(const std::string& type, Configuration& conf);

  // True once a reload could start neither the update nor the previous configuration.
  bool ReloadFailed() const { return reloadFailed_; }

 private:
  struct Cloud {
    std::unique_ptr<ConfWatcher> Watcher;
    std::string LocalJSON;
  };
  base::Expected<Cloud> applyRecord(std::string& type, Configuration& conf, bool& show);
  void watch(Cloud cloud, std::shared_ptr<TrackedAdapter> tracked, const std::string& type,
             const Configuration& conf);

  std::shared_ptr<AdapterSet> set_;
  RunFn run_;
  NewWatcherFn newWatcher_;
  base::CancelSource watching_;
  base::Duration interval_;
  std::atomic<bool> reloadFailed_{false};
  std::vector<std::thread> watchers_;
};

}  // namespace host
