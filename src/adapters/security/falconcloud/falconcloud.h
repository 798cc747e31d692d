// The "falconcloud" adapter as the host sees it: its configuration and its constructor. It
// reads every event stream of a CrowdStrike Falcon tenant and ships each streamed event.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "adapters/security/falconcloud/api.h"
#include "base/context.h"
#include "base/expected.h"
#include "base/fields.h"
#include "lib/vrxclient/options.h"
#include "support/utils/adapter.h"
#include "support/utils/client_view.h"

namespace vrx_falconcloud {

struct FalconCloudConfig {
  uint64_t WriteTimeoutSec = 0;  // 600 when 0
  vrxclient::ClientOptions ClientOptions;
  std::string ClientID;
  std::string ClientSecret;
  bool IsUsingOffset = false;
  uint64_t Offset = 0;
  // RFC 3339; events created before it are skipped unless an offset is used.
  std::string NotBefore;
  // Set only in code: the API's hosts, the vendor's when none.
  std::optional<Endpoints> APIEndpoints;

  // The constructor does not call it: missing credentials fail in the collection task.
  base::Expected<void> Validate() const;
};

// The host's constructor: makes the ingestion client from client_options.
base::Expected<utils::Started> NewFalconCloudAdapter(const base::Context& ctx,
                                                     FalconCloudConfig conf);
// With a sink given, it is used in place of a new client.
base::Expected<utils::Started> NewFalconCloudAdapterWithSink(const base::Context& ctx,
                                                             std::unique_ptr<utils::Sink> sink,
                                                             FalconCloudConfig conf);

}  // namespace vrx_falconcloud

template <>
inline constexpr auto base::kFields<vrx_falconcloud::FalconCloudConfig> = base::Fields(
    base::Field("write_timeout_sec", &vrx_falconcloud::FalconCloudConfig::WriteTimeoutSec)
        .OmitEmpty(),
    base::Field("client_options", &vrx_falconcloud::FalconCloudConfig::ClientOptions),
    base::Field("client_id", &vrx_falconcloud::FalconCloudConfig::ClientID).OmitEmpty(),
    base::Field("client_secret", &vrx_falconcloud::FalconCloudConfig::ClientSecret)
        .OmitEmpty()
        .Secret(),
    base::Field("is_using_offset", &vrx_falconcloud::FalconCloudConfig::IsUsingOffset).OmitEmpty(),
    base::Field("offset", &vrx_falconcloud::FalconCloudConfig::Offset).OmitEmpty(),
    base::Field("not_before", &vrx_falconcloud::FalconCloudConfig::NotBefore).OmitEmpty());
