// The "itglue" adapter as the host sees it: its configuration and its constructor. It collects
// an IT Glue account's activity log and ships every log entry as a JSON record.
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

namespace vrx_itglue {

struct ITGlueConfig {
  vrxclient::ClientOptions ClientOptions;
  // The API key, sent in the header x-api-key and only to the base URL's origin.
  std::string Token;
  // Scheme, host, optional port and path prefix of the API; the vendor's when empty.
  std::string BaseURL;
  // Not read from configuration files; a value above 0 set by code replaces 30 seconds.
  base::Duration PollInterval{0};

  base::Expected<void> Validate() const;
};

// The constructor does not call Validate: a missing key shows up as a refused request.
base::Expected<utils::Started> NewITGlueAdapter(const base::Context& ctx, ITGlueConfig conf);
base::Expected<utils::Started> NewITGlueAdapterWithSink(const base::Context& ctx,
                                                        std::unique_ptr<utils::Sink> sink,
                                                        ITGlueConfig conf);

}  // namespace vrx_itglue

template <>
inline constexpr auto base::kFields<vrx_itglue::ITGlueConfig> =
    base::Fields(base::Field("client_options", &vrx_itglue::ITGlueConfig::ClientOptions),
                 base::Field("token", &vrx_itglue::ITGlueConfig::Token).OmitEmpty().Secret(),
                 base::Field("base_url", &vrx_itglue::ITGlueConfig::BaseURL).OmitEmpty());
