#include "host/cloud_reload.h"

#include "host/log.h"

namespace host {

CloudReloader::DecodeFn NewCloudConfigDecoder(std::string localJSON) {
  return [localJSON =
              std::move(localJSON)](const halvora::Dict& data) -> base::Expected<Configuration> {
    Configuration conf;
    if (auto r = base::FromJSON(localJSON, conf); !r) {
      return base::Wrapf(std::move(r).error(), "local config: {}");
    }
    TRY(halvora::UnMarshalToStruct(data, conf));
    return conf;
  };
}

CloudReloader::CloudReloader(std::shared_ptr<AdapterSet> set, StartFn start, DecodeFn decode,
                             std::shared_ptr<TrackedAdapter> current, std::string method,
                             Configuration config, OnFailedFn onFailed)
    : set_(std::move(set)),
      start_(std::move(start)),
      decode_(std::move(decode)),
      onFailed_(std::move(onFailed)),
      current_(std::move(current)),
      method_(std::move(method)),
      config_(std::move(config)) {}

void CloudReloader::Apply(const base::Context& ctx, const halvora::Dict& data) {
  auto decoded = decode_(data);
  if (!decoded) {
    (void)LogError(
        "cloud config update refused, the adapter keeps its current config: error decoding "
        "config: {}",
        decoded.error());
    return;
  }
  Configuration conf = std::move(*decoded);
  const std::string type = conf.SensorType;

  std::lock_guard swap(set_->SwapLock());
  if (!stopCurrent(ctx)) return;
  Log("starting new adapter: {}", type);
  auto started = start_(type, conf);
  if (!started) {
    (void)LogError("cloud config update refused, error starting adapter {}: {}", type,
                   started.error());
    rollBack();
    return;
  }
  current_ = set_->Track(std::move(*started));
  method_ = type;
  config_ = std::move(conf);
  Log("cloud config update applied");
}

// Takes the running adapter out of the set, closes it and waits until it has stopped, so
// that everything it admitted is delivered before its replacement starts.
bool CloudReloader::stopCurrent(const base::Context& ctx) {
  if (!set_->Untrack(current_)) {
    (void)LogError(
        "cloud config update not applied: the adapter is shutting down or no longer running");
    return false;
  }
  Log("stopping previous adapter");
  if (auto r = current_->Client->Close(); !r) {
    (void)LogError("error closing client: {}", r.error());
  }
  const bool stopped = current_->Running->Wait(ctx);
  current_.reset();
  if (!stopped) {
    (void)LogError(
        "cloud config update not applied: watching ended while the previous adapter was "
        "stopping");
  }
  return stopped;
}

void CloudReloader::rollBack() {
  Log("restarting adapter with the previous config: {}", method_);
  auto started = start_(method_, config_);
  if (!started) {
    (void)LogError("error restarting adapter with the previous config, exiting: {}",
                   started.error());
    if (onFailed_) onFailed_();
    set_->NotifyStopped();
    return;
  }
  current_ = set_->Track(std::move(*started));
  Log("adapter restarted with the previous config");
}

}  // namespace host
