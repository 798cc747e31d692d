// Replacing the adapter of a cloud-managed configuration when its record changes. A reload
// holds the adapter set's swap lock throughout, so reloads never overlap each other or the
// final shutdown; the previous adapter is closed and has stopped before its replacement
// starts, and a replacement that fails to start gives way to the previous configuration.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "host/adapter_set.h"
#include "host/config.h"
#include "lib/halvora/dict.h"

namespace host {

class CloudReloader {
 public:
  using StartFn =
      std::function<base::Expected<utils::Started>(std::string_view type, Configuration conf)>;
  using DecodeFn = std::function<base::Expected<Configuration>(const halvora::Dict& data)>;
  // Called, before the set is told, when neither the update nor the previous configuration
  // could be started again.
  using OnFailedFn = std::function<void()>;

  CloudReloader(std::shared_ptr<AdapterSet> set, StartFn start, DecodeFn decode,
                std::shared_ptr<TrackedAdapter> current, std::string method, Configuration config,
                OnFailedFn onFailed);

  // Runs one reload. ctx bounds the wait for the previous adapter to stop: when it is done
  // first, the update is given up and nothing new starts beside the adapter still stopping.
  void Apply(const base::Context& ctx, const halvora::Dict& data);

 private:
  bool stopCurrent(const base::Context& ctx);
  void rollBack();

  std::shared_ptr<AdapterSet> set_;
  StartFn start_;
  DecodeFn decode_;
  OnFailedFn onFailed_;
  std::shared_ptr<TrackedAdapter> current_;
  std::string method_;
  Configuration config_;
};

// Every update is decoded onto the local configuration (its JSON form, taken before the first
// record was applied), never onto the previous update, so a key an update leaves out is back at
// its local value.
CloudReloader::DecodeFn NewCloudConfigDecoder(std::string localJSON);

}  // namespace host
