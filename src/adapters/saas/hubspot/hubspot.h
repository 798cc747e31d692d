// The "hubspot" adapter as the host sees it: its configuration and its constructor. It
// collects an account's activity audit log and ships every audit entry as a JSON record.
#pragma once

#include <memory>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/expected.h"
#include "base/fields.h"
#include "lib/vrxclient/options.h"
#include "support/utils/adapter.h"
#include "support/utils/client_view.h"

namespace vrx_hubspot {

struct HubSpotConfig {
  vrxclient::ClientOptions ClientOptions;
  std::string AccessToken;
  // The audit-log list, used as given with its own query keys kept; the vendor's when empty.
  std::string URL;
  // Not read from configuration files; a value above 0 set by code replaces 30 seconds.
  base::Duration PollInterval{0};

  base::Expected<void> Validate() const;
};

// The constructor does not call Validate: a missing token shows up as a refused request.
base::Expected<utils::Started> NewHubSpotAdapter(const base::Context& ctx, HubSpotConfig conf);
base::Expected<utils::Started> NewHubSpotAdapterWithSink(const base::Context& ctx,
                                                         std::unique_ptr<utils::Sink> sink,
                                                         HubSpotConfig conf);

}  // namespace vrx_hubspot

template <>
inline constexpr auto base::kFields<vrx_hubspot::HubSpotConfig> = base::Fields(
    base::Field("client_options", &vrx_hubspot::HubSpotConfig::ClientOptions),
    base::Field("access_token", &vrx_hubspot::HubSpotConfig::AccessToken).OmitEmpty().Secret(),
    base::Field("url", &vrx_hubspot::HubSpotConfig::URL).OmitEmpty());
