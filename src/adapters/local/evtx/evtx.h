// The "evtx" adapter as the host sees it: its configuration and its constructor. It ships every
// event record of one EVTX file as a JSON record, then ends by itself.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/expected.h"
#include "base/fields.h"
#include "lib/vrxclient/options.h"
#include "support/utils/adapter.h"

namespace vrx_evtx {

struct EVTXConfig {
  vrxclient::ClientOptions ClientOptions;
  // Timeout of each record's first Ship, in seconds; 0 is read as 600.
  uint64_t WriteTimeoutSec = 0;
  std::string FilePath;

  // Checks client_options, then that file_path is set.
  base::Expected<void> Validate() const;
};

// Opens the file and checks its header; the adapter ends by itself after the last record.
base::Expected<utils::Started> NewEVTXAdapter(const base::Context& ctx, EVTXConfig conf);

}  // namespace vrx_evtx

template <>
inline constexpr auto base::kFields<vrx_evtx::EVTXConfig> = base::Fields(
    base::Field("client_options", &vrx_evtx::EVTXConfig::ClientOptions),
    base::Field("write_timeout_sec", &vrx_evtx::EVTXConfig::WriteTimeoutSec).OmitEmpty(),
    base::Field("file_path", &vrx_evtx::EVTXConfig::FilePath));
