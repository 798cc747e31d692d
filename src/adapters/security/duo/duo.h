// The "duo" adapter as the host sees it: its configuration and its constructor. It collects a
// Duo account's authentication and administrator logs through the Admin API and ships every
// log entry as a JSON record.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/expected.h"
#include "base/fields.h"
#include "lib/vrxclient/options.h"
#include "support/utils/adapter.h"
#include "support/utils/client_view.h"

namespace vrx_duo {

struct DuoConfig {
  vrxclient::ClientOptions ClientOptions;
  std::string IntegrationKey;
  std::string SecretKey;
  std::string APIHostname;

  // The constructor does not call it: a configuration with a missing key starts, and its
  // requests fail at each poll.
  base::Expected<void> Validate() const;
};

// The host's constructor: makes the ingestion client from client_options.
base::Expected<utils::Started> NewDuoAdapter(const base::Context& ctx, DuoConfig conf);
// With a sink given, it is used in place of a new client.
base::Expected<utils::Started> NewDuoAdapterWithSink(const base::Context& ctx,
                                                     std::unique_ptr<utils::Sink> sink,
                                                     DuoConfig conf);

}  // namespace vrx_duo

template <>
inline constexpr auto base::kFields<vrx_duo::DuoConfig> =
    base::Fields(base::Field("client_options", &vrx_duo::DuoConfig::ClientOptions),
                 base::Field("integration_key", &vrx_duo::DuoConfig::IntegrationKey).OmitEmpty(),
                 base::Field("secret_key", &vrx_duo::DuoConfig::SecretKey).OmitEmpty().Secret(),
                 base::Field("api_hostname", &vrx_duo::DuoConfig::APIHostname).OmitEmpty());
