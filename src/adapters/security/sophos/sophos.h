// The "sophos" adapter as the host sees it: its configuration and its constructor. It follows
// a Sophos tenant's SIEM events cursor and ships every event as a JSON record.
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

namespace vrx_sophos {

struct SophosConfig {
  vrxclient::ClientOptions ClientOptions;
  std::string ClientID;
  std::string ClientSecret;
  std::string TenantID;
  // The tenant's API base URL (scheme and host).
  std::string URL;
  // The token endpoint; the vendor's identity service when empty.
  std::string AuthURL;
  // Set only in code: 30 seconds and 1 hour when zero or negative.
  base::Duration PollInterval{0};
  base::Duration TransientErrorGracePeriod{0};

  // The constructor does not call it: a configuration with a missing key starts, and its
  // requests fail at each poll.
  base::Expected<void> Validate() const;
};

// The host's constructor: makes the ingestion client from client_options.
base::Expected<utils::Started> NewSophosAdapter(const base::Context& ctx, SophosConfig conf);
// With a sink given, it is used in place of a new client.
base::Expected<utils::Started> NewSophosAdapterWithSink(const base::Context& ctx,
                                                        std::unique_ptr<utils::Sink> sink,
                                                        SophosConfig conf);

}  // namespace vrx_sophos

template <>
inline constexpr auto base::kFields<vrx_sophos::SophosConfig> = base::Fields(
    base::Field("client_options", &vrx_sophos::SophosConfig::ClientOptions),
    base::Field("clientid", &vrx_sophos::SophosConfig::ClientID).OmitEmpty(),
    base::Field("clientsecret", &vrx_sophos::SophosConfig::ClientSecret).OmitEmpty().Secret(),
    base::Field("tenantid", &vrx_sophos::SophosConfig::TenantID).OmitEmpty(),
    base::Field("url", &vrx_sophos::SophosConfig::URL).OmitEmpty(),
    base::Field("auth_url", &vrx_sophos::SophosConfig::AuthURL).OmitEmpty());
