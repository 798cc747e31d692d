// The "entraid" adapter as the host sees it: its configuration and its constructor. It reads up
// to three Graph collections of one Entra ID tenant (risk detections, sign-ins, directory audits)
// as proven time intervals, and ships every item once as a JSON record.
#pragma once

#include <memory>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/expected.h"
#include "base/fields.h"
#include "lib/vrxclient/options.h"
#include "support/utils/adapter.h"
#include "support/utils/lookback.h"

namespace vrx_entraid {

struct EntraIDConfig {
  // Set only by a program that embeds the adapter: the first replay pass then covers the
  // look-back window, and every lane ships through look-back delivery.
  std::shared_ptr<utils::LookbackConfig> Lookback;
  vrxclient::ClientOptions ClientOptions;
  std::string TenantID;
  std::string ClientID;
  std::string ClientSecret;
  // Comma-separated stream names; "risk_detections" when blank.
  std::string Streams;
  // "enterprise" (when empty), "gcc-gov", "gcc-high-gov" or "dod-gov", exactly as written.
  std::string Endpoint;
  // Base URLs that replace the environment's login and Graph hosts.
  std::string LoginEndpoint;
  std::string GraphEndpoint;
  // Code only; zero or less is 30 seconds.
  base::Duration PollInterval{0};

  // The look-back settings, client_options, the credentials, the environment, the streams.
  base::Expected<void> Validate() const;
};

base::Expected<utils::Started> NewEntraIDAdapter(const base::Context& ctx, EntraIDConfig conf);

}  // namespace vrx_entraid

template <>
inline constexpr auto base::kFields<vrx_entraid::EntraIDConfig> = base::Fields(
    base::Field("client_options", &vrx_entraid::EntraIDConfig::ClientOptions),
    base::Field("tenant_id", &vrx_entraid::EntraIDConfig::TenantID),
    base::Field("client_id", &vrx_entraid::EntraIDConfig::ClientID),
    base::Field("client_secret", &vrx_entraid::EntraIDConfig::ClientSecret).Secret(),
    base::Field("streams", &vrx_entraid::EntraIDConfig::Streams).OmitEmpty(),
    base::Field("endpoint", &vrx_entraid::EntraIDConfig::Endpoint).OmitEmpty(),
    base::Field("login_endpoint", &vrx_entraid::EntraIDConfig::LoginEndpoint).OmitEmpty(),
    base::Field("graph_endpoint", &vrx_entraid::EntraIDConfig::GraphEndpoint).OmitEmpty());
