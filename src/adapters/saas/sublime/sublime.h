// The "sublime" adapter as the host sees it: its configuration and its constructor. It collects
// a Sublime Security organization's audit log, oldest first, and ships every event as a JSON
// record.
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

namespace vrx_sublime {

struct SublimeConfig {
  vrxclient::ClientOptions ClientOptions;
  std::string APIKey;
  // Scheme and host of the API; the vendor's when empty. Trailing slashes are removed.
  std::string BaseURL;
  // Not read from configuration files; a value above 0 set by code replaces 30 seconds.
  base::Duration PollInterval{0};

  // Also fills the base URL and poll-interval defaults.
  base::Expected<void> Validate();
};

// The constructor does not call Validate: a missing key shows up as a refused request. The
// clock is the context's.
base::Expected<utils::Started> NewSublimeAdapter(const base::Context& ctx, SublimeConfig conf);
base::Expected<utils::Started> NewSublimeAdapterWithSink(const base::Context& ctx,
                                                         std::unique_ptr<utils::Sink> sink,
                                                         SublimeConfig conf);

}  // namespace vrx_sublime

template <>
inline constexpr auto base::kFields<vrx_sublime::SublimeConfig> =
    base::Fields(base::Field("client_options", &vrx_sublime::SublimeConfig::ClientOptions),
                 base::Field("api_key", &vrx_sublime::SublimeConfig::APIKey).OmitEmpty().Secret(),
                 base::Field("base_url", &vrx_sublime::SublimeConfig::BaseURL).OmitEmpty());
