// The "wel" adapter as the host sees it: its configuration and its constructor. It ships every
// new event of the subscribed event-log channels as XML text.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/expected.h"
#include "base/fields.h"
#include "lib/vrxclient/options.h"
#include "support/utils/adapter.h"

namespace vrx_wel {

struct WELConfig {
  vrxclient::ClientOptions ClientOptions;
  // Comma-separated CHANNEL or CHANNEL:QUERY items.
  std::string EvtSources;
  // Timeout of each event's first Ship, in seconds; 0 is read as 600.
  uint64_t WriteTimeoutSec = 0;

  // Checks client_options only.
  base::Expected<void> Validate() const;
};

base::Expected<utils::Started> NewWELAdapter(const base::Context& ctx, WELConfig conf);

}  // namespace vrx_wel

template <>
inline constexpr auto base::kFields<vrx_wel::WELConfig> = base::Fields(
    base::Field("client_options", &vrx_wel::WELConfig::ClientOptions),
    base::Field("evt_sources", &vrx_wel::WELConfig::EvtSources).OmitEmpty(),
    base::Field("write_timeout_sec", &vrx_wel::WELConfig::WriteTimeoutSec).OmitEmpty());
