// The "mac_unified_logging" adapter type: macOS's unified log exists only on macOS, so on the
// systems this collector runs on its constructor always refuses.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/expected.h"
#include "base/fields.h"
#include "lib/vrxclient/options.h"
#include "support/utils/adapter.h"

namespace vrx_mac_unified_logging {

struct MacUnifiedLoggingConfig {
  vrxclient::ClientOptions ClientOptions;
  uint64_t WriteTimeoutSec = 0;
  std::string Predicate;

  // Checks client_options only.
  base::Expected<void> Validate() const;
};

base::Expected<utils::Started> NewMacUnifiedLoggingAdapter(const base::Context& ctx,
                                                           MacUnifiedLoggingConfig conf);

}  // namespace vrx_mac_unified_logging

template <>
inline constexpr auto base::kFields<vrx_mac_unified_logging::MacUnifiedLoggingConfig> =
    base::Fields(base::Field("client_options",
                             &vrx_mac_unified_logging::MacUnifiedLoggingConfig::ClientOptions),
                 base::Field("write_timeout_sec",
                             &vrx_mac_unified_logging::MacUnifiedLoggingConfig::WriteTimeoutSec)
                     .OmitEmpty(),
                 base::Field("predicate",
                             &vrx_mac_unified_logging::MacUnifiedLoggingConfig::Predicate)
                     .OmitEmpty());
