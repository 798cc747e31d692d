// The "defender" adapter as the host sees it: its configuration and its constructor. It
// collects one tenant's Microsoft Defender alerts from Graph by their creation time, proves
// each interval complete before it moves on, re-scans the last day for alerts that showed up
// late, and ships every alert once as a JSON record.
#pragma once

#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/expected.h"
#include "base/fields.h"
#include "lib/vrxclient/options.h"
#include "support/utils/adapter.h"

namespace vrx_defender {

struct DefenderConfig {
  vrxclient::ClientOptions ClientOptions;
  std::string TenantID;
  std::string ClientID;
  std::string ClientSecret;
  // The cloud: "enterprise" (when empty), "gcc-gov", "gcc-high-gov" or "dod-gov".
  std::string Endpoint;
  std::string TokenURL;   // replaces the cloud's token endpoint
  std::string AlertsURL;  // replaces the cloud's alerts collection
  // Code only; zero or less is 30 seconds.
  base::Duration PollInterval{0};

  // client_options, the tenant, the client id, the secret, then a known cloud.
  base::Expected<void> Validate() const;
};

// The constructor does not call Validate: empty credentials start an adapter whose token
// requests are refused.
base::Expected<utils::Started> NewDefenderAdapter(const base::Context& ctx, DefenderConfig conf);

}  // namespace vrx_defender

template <>
inline constexpr auto base::kFields<vrx_defender::DefenderConfig> =
    base::Fields(base::Field("client_options", &vrx_defender::DefenderConfig::ClientOptions),
                 base::Field("tenant_id", &vrx_defender::DefenderConfig::TenantID),
                 base::Field("client_id", &vrx_defender::DefenderConfig::ClientID),
                 base::Field("client_secret", &vrx_defender::DefenderConfig::ClientSecret).Secret(),
                 base::Field("endpoint", &vrx_defender::DefenderConfig::Endpoint),
                 base::Field("token_url", &vrx_defender::DefenderConfig::TokenURL),
                 base::Field("alerts_url", &vrx_defender::DefenderConfig::AlertsURL));
