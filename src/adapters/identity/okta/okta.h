// The "okta" adapter as the host sees it: its configuration and its constructor. It reads one
// Okta organization's System Log in ascending order, page by page along the "next" links, and
// ships every log event as one JSON record.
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

namespace vrx_okta {

struct OktaConfig {
  // Set only by a program that embeds the adapter: every page then goes through look-back
  // delivery instead of the live history.
  std::shared_ptr<utils::LookbackConfig> Lookback;
  vrxclient::ClientOptions ClientOptions;
  std::string ApiKey;  // sent as "SSWS <key>"
  // The organization address: http(s), a host, an optional port, no path.
  std::string URL;
  // Code only; zero or less is 30 seconds.
  base::Duration PollInterval{0};

  // The look-back settings, client_options, the URL, then a non-empty API key.
  base::Expected<void> Validate() const;
};

base::Expected<utils::Started> NewOktaAdapter(const base::Context& ctx, OktaConfig conf);

}  // namespace vrx_okta

template <>
inline constexpr auto base::kFields<vrx_okta::OktaConfig> =
    base::Fields(base::Field("client_options", &vrx_okta::OktaConfig::ClientOptions),
                 base::Field("apikey", &vrx_okta::OktaConfig::ApiKey).OmitEmpty().Secret(),
                 base::Field("url", &vrx_okta::OktaConfig::URL).OmitEmpty());
