#include "host/config_start.h"

#include "host/log.h"

namespace host {

base::Expected<void> ConfigStarter::StartConfig(const std::string& type, Configuration& conf) {
  if (conf.IsCloudManaged()) {
    const base::Error cause("cloud-managed configurations are not supported by this build",
                            base::ErrorKind::kUnsupported);
    (void)LogError("error creating conf update client: {}", cause);
    return base::Wrapf(cause, "creating conf update client: {}");
  }
  const bool show = true;  // every locally configured adapter prints what it runs with
  Log("starting adapter: {}", type);
  auto started = run_(type, conf, show);
  if (!started) {
    const base::Error cause = started.error();
    (void)LogError("error running adapter: {}", cause);
    return base::Wrapf(cause, "running adapter: {}");
  }
  (void)set_->Track(std::move(*started));
  return {};
}

}  // namespace host
