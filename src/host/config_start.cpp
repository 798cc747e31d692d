#include "host/config_start.h"

#include "host/log.h"

namespace host {

ConfigStarter::ConfigStarter(std::shared_ptr<AdapterSet> set, RunFn run, NewWatcherFn newWatcher,
                             const base::Context& ctx, base::Duration interval)
    : set_(std::move(set)),
      run_(std::move(run)),
      newWatcher_(std::move(newWatcher)),
      watching_(ctx),
      interval_(interval) {}

ConfigStarter::~ConfigStarter() {
  watching_.Cancel();
  for (std::thread& t : watchers_) t.join();
}

base::Expected<void> ConfigStarter::StartConfig(const std::string& commandLineType,
                                                Configuration& conf) {
  bool show = true;  // every locally configured adapter prints what it runs with
  std::string type = commandLineType;
  std::optional<Cloud> cloud;
  if (conf.IsCloudManaged()) {
    TRY_ASSIGN(cloud, applyRecord(type, conf, show));
  }
  Log("starting adapter: {}", type);
  auto started = run_(type, conf, show);
  if (!started) {
    const base::Error cause = started.error();
    (void)LogError("error running adapter: {}", cause);
    return base::Wrapf(cause, "running adapter: {}");
  }
  std::shared_ptr<TrackedAdapter> tracked = set_->Track(std::move(*started));
  if (cloud) watch(std::move(*cloud), std::move(tracked), type, conf);
  return {};
}

// Completes conf from its platform record: the record's keys overlay the local ones, and the
// record names the adapter type and whether the configuration is printed.
base::Expected<ConfigStarter::Cloud> ConfigStarter::applyRecord(std::string& type,
                                                                Configuration& conf, bool& show) {
  Cloud cloud;
  cloud.LocalJSON = base::ToJSON(conf);
  auto record = newWatcher_ ? newWatcher_(conf.Cloud.OID, conf.Cloud.ConfGUID)
                            : base::Expected<WatchedRecord>(base::Error(
                                  "no configuration watcher", base::ErrorKind::kUnsupported));
  if (!record) {
    const base::Error cause = record.error();
    (void)LogError("error creating conf update client: {}", cause);
    return base::Wrapf(cause, "creating conf update client: {}");
  }
  if (auto r = halvora::UnMarshalToStruct(record->Data, conf); !r) {
    const base::Error cause = r.error();
    (void)LogError("error unmarshalling conf update: {}", cause);
    return base::Wrapf(cause, "unmarshalling conf update: {}");
  }
  type = conf.SensorType;
  show = conf.Cloud.ShowConfig;
  cloud.Watcher = std::move(record->Watcher);
  return cloud;
}

void ConfigStarter::watch(Cloud cloud, std::shared_ptr<TrackedAdapter> tracked,
                          const std::string& type, const Configuration& conf) {
  Log("watching for conf updates");
  auto start = [run = run_](std::string_view t, Configuration c) {
    const bool show = c.Cloud.ShowConfig;
    return run(t, std::move(c), show);
  };
  auto reloader = std::make_shared<CloudReloader>(
      set_, std::move(start), NewCloudConfigDecoder(std::move(cloud.LocalJSON)), std::move(tracked),
      type, conf, [this] { reloadFailed_ = true; });
  // The thread polls over the network and runs reloads, which block for as long as an
  // adapter takes to drain: neither may hold up the shared timer thread.
  watchers_.emplace_back([this, watcher = std::move(cloud.Watcher), reloader] {
    const base::Context& ctx = watching_.GetContext();
    auto r = watcher->WatchForChanges(
        ctx, interval_, [&reloader, &ctx](const halvora::Dict& d) { reloader->Apply(ctx, d); });
    if (!r) (void)LogError("error watching for conf updates: {}", r.error());
    (void)watcher->Close();
  });
}

}  // namespace host
