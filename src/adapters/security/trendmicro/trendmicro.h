// The "trendmicro" adapter as the host sees it: its configuration and its constructor. It
// collects a tenant's workbench alerts through the vendor's REST API and ships every alert as
// a JSON record.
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

namespace vrx_trendmicro {

struct TrendMicroConfig {
  vrxclient::ClientOptions ClientOptions;
  std::string APIToken;
  // "us", "eu", "sg", "jp", "in" or "au"; "us" when empty.
  std::string Region;
  // An API base URL in place of the region's; trailing slashes are dropped.
  std::string URL;
  // Set only in code; 60 seconds when zero or negative.
  base::Duration PollInterval{0};

  // Also fills the defaults of region and poll interval.
  base::Expected<void> Validate();
};

// The host's constructor: makes the ingestion client from client_options.
base::Expected<utils::Started> NewTrendMicroAdapter(const base::Context& ctx,
                                                    TrendMicroConfig conf);
// With a sink given, it is used in place of a new client.
base::Expected<utils::Started> NewTrendMicroAdapterWithSink(const base::Context& ctx,
                                                            std::unique_ptr<utils::Sink> sink,
                                                            TrendMicroConfig conf);

}  // namespace vrx_trendmicro

template <>
inline constexpr auto base::kFields<vrx_trendmicro::TrendMicroConfig> = base::Fields(
    base::Field("client_options", &vrx_trendmicro::TrendMicroConfig::ClientOptions),
    base::Field("api_token", &vrx_trendmicro::TrendMicroConfig::APIToken).OmitEmpty().Secret(),
    base::Field("region", &vrx_trendmicro::TrendMicroConfig::Region).OmitEmpty(),
    base::Field("url", &vrx_trendmicro::TrendMicroConfig::URL).OmitEmpty());
