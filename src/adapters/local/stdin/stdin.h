// The "stdin" adapter as the host sees it: its configuration and its constructor. It ships
// every line of standard input as one text record.
#pragma once

#include <cstdint>

#include "base/context.h"
#include "base/expected.h"
#include "base/fields.h"
#include "lib/vrxclient/options.h"
#include "support/utils/adapter.h"

namespace vrx_stdin {

struct StdinConfig {
  vrxclient::ClientOptions ClientOptions;
  // Timeout of each record's first Ship, in seconds; 0 is read as 600.
  uint64_t WriteTimeoutSec = 0;

  // Checks client_options only.
  base::Expected<void> Validate() const;
};

// Starts reading standard input; the adapter ends by itself at the end of the input.
base::Expected<utils::Started> NewStdinAdapter(const base::Context& ctx, StdinConfig conf);

}  // namespace vrx_stdin

template <>
inline constexpr auto base::kFields<vrx_stdin::StdinConfig> = base::Fields(
    base::Field("client_options", &vrx_stdin::StdinConfig::ClientOptions),
    base::Field("write_timeout_sec", &vrx_stdin::StdinConfig::WriteTimeoutSec).OmitEmpty());
