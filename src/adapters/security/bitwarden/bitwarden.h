// The "bitwarden" adapter as the host sees it: its configuration and its constructor. It
// collects an organization's event log through the organization API and ships every event as
// a JSON record.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/expected.h"
#include "base/fields.h"
#include "lib/vrxclient/options.h"
#include "support/utils/adapter.h"
#include "support/utils/client_view.h"

namespace vrx_bitwarden {

struct BitwardenConfig {
  vrxclient::ClientOptions ClientOptions;
  std::string ClientID;
  std::string ClientSecret;
  // "us" or "eu"; "us" when empty and no custom URLs are given.
  std::string Region;
  // A token endpoint and an API base URL in place of the region's; both or neither.
  std::string TokenEndpointURL;
  std::string EventsBaseURL;

  // Also defaults an empty region to "us" when no custom URL is set.
  base::Expected<void> Validate();
};

// The host's constructor: makes the ingestion client from client_options.
base::Expected<utils::Started> NewBitwardenAdapter(const base::Context& ctx, BitwardenConfig conf);
// With a sink given, it is used in place of a new client.
base::Expected<utils::Started> NewBitwardenAdapterWithSink(const base::Context& ctx,
                                                           std::unique_ptr<utils::Sink> sink,
                                                           BitwardenConfig conf);

}  // namespace vrx_bitwarden

template <>
inline constexpr auto base::kFields<vrx_bitwarden::BitwardenConfig> = base::Fields(
    base::Field("client_options", &vrx_bitwarden::BitwardenConfig::ClientOptions),
    base::Field("client_id", &vrx_bitwarden::BitwardenConfig::ClientID).OmitEmpty(),
    base::Field("client_secret", &vrx_bitwarden::BitwardenConfig::ClientSecret)
        .OmitEmpty()
        .Secret(),
    base::Field("region", &vrx_bitwarden::BitwardenConfig::Region).OmitEmpty(),
    base::Field("token_endpoint_url", &vrx_bitwarden::BitwardenConfig::TokenEndpointURL)
        .OmitEmpty(),
    base::Field("events_base_url", &vrx_bitwarden::BitwardenConfig::EventsBaseURL).OmitEmpty());
