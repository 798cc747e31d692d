// The "k8s_pods" adapter as the host sees it: its configuration and its constructor. It follows
// the container logs of a node's pod-log directory tree and ships every line as one JSON record
// that names its pod and container.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/expected.h"
#include "base/fields.h"
#include "lib/vrxclient/options.h"
#include "support/utils/adapter.h"

namespace vrx_k8s_pods {

struct K8sPodsConfig {
  vrxclient::ClientOptions ClientOptions;
  // Timeout of each record's first Ship, in seconds; 0 is read as 10.
  uint64_t WriteTimeoutSec = 0;
  std::string Root;
  std::string IncludePodsRe;
  std::string ExcludePodsRe;

  base::Expected<void> Validate() const;
};

base::Expected<utils::Started> NewK8sPodsAdapter(const base::Context& ctx, K8sPodsConfig conf);

}  // namespace vrx_k8s_pods

template <>
inline constexpr auto base::kFields<vrx_k8s_pods::K8sPodsConfig> = base::Fields(
    base::Field("client_options", &vrx_k8s_pods::K8sPodsConfig::ClientOptions),
    base::Field("write_timeout_sec", &vrx_k8s_pods::K8sPodsConfig::WriteTimeoutSec).OmitEmpty(),
    base::Field("root", &vrx_k8s_pods::K8sPodsConfig::Root),
    base::Field("include_pods_re", &vrx_k8s_pods::K8sPodsConfig::IncludePodsRe),
    base::Field("exclude_pods_re", &vrx_k8s_pods::K8sPodsConfig::ExcludePodsRe));
