#include "adapters/local/mac_unified_logging/mac_unified_logging.h"

namespace vrx_mac_unified_logging {

base::Expected<void> MacUnifiedLoggingConfig::Validate() const {
  return utils::ValidateClientOptions(ClientOptions);
}

base::Expected<utils::Started> NewMacUnifiedLoggingAdapter(const base::Context&,
                                                           MacUnifiedLoggingConfig) {
  return base::Error("mac (MacOS unified logging) collection not supported outside of MacOS",
                     base::ErrorKind::kUnsupported);
}

}  // namespace vrx_mac_unified_logging
