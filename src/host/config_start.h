// Starting one configuration: say what is started, run the adapter and track it in the set.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "host/adapter_set.h"
#include "host/config.h"

namespace host {

class ConfigStarter {
 public:
  using RunFn = std::function<base::Expected<utils::Started>(std::string_view type,
                                                             Configuration conf, bool show)>;

  ConfigStarter(std::shared_ptr<AdapterSet> set, RunFn run)
      : set_(std::move(set)), run_(std::move(run)) {}

  // Starts conf as type and tracks the adapter. conf is left as it was started, so the caller
  // reads the health port from what actually runs.
  base::Expected<void> StartConfig(const std::string& type, Configuration& conf);

 private:
  std::shared_ptr<AdapterSet> set_;
  RunFn run_;
};

}  // namespace host
