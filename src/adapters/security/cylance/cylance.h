// The "cylance" adapter as the host sees it: its configuration and its constructor. It reads a
// Cylance tenant's detections, threats and memory-protection events and ships every new
// entry's detail record, marked with its source and object type.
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

namespace vrx_cylance {

struct CylanceConfig {
  vrxclient::ClientOptions ClientOptions;
  std::string TenantID;
  std::string AppID;
  std::string AppSecret;
  // Scheme and host in front of every path; the vendor's when empty.
  std::string LoggingBaseURL;
  // Set only in code: 60 seconds when zero or negative.
  base::Duration PollInterval{0};

  // Checks the keys and applies the defaults; the constructor calls it.
  base::Expected<void> Validate();
};

// The host's constructor: makes the ingestion client from client_options.
base::Expected<utils::Started> NewCylanceAdapter(const base::Context& ctx, CylanceConfig conf);
// With a sink given, it is used in place of a new client.
base::Expected<utils::Started> NewCylanceAdapterWithSink(const base::Context& ctx,
                                                         std::unique_ptr<utils::Sink> sink,
                                                         CylanceConfig conf);

}  // namespace vrx_cylance

template <>
inline constexpr auto base::kFields<vrx_cylance::CylanceConfig> = base::Fields(
    base::Field("client_options", &vrx_cylance::CylanceConfig::ClientOptions),
    base::Field("tenant_id", &vrx_cylance::CylanceConfig::TenantID).OmitEmpty(),
    base::Field("app_id", &vrx_cylance::CylanceConfig::AppID).OmitEmpty(),
    base::Field("app_secret", &vrx_cylance::CylanceConfig::AppSecret).OmitEmpty().Secret(),
    base::Field("logging_base_url", &vrx_cylance::CylanceConfig::LoggingBaseURL).OmitEmpty());
