// The "simulator" adapter as the host sees it: its configuration and its constructor. It
// replays a recorded stream line by line.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/expected.h"
#include "base/fields.h"
#include "lib/vrxclient/options.h"
#include "support/utils/adapter.h"
#include "support/utils/byte_source.h"

namespace vrx_simulator {

struct SimulatorConfig {
  vrxclient::ClientOptions ClientOptions;
  // File to replay; when set it takes the place of Reader.
  std::string FilePath;
  // Space the records by the event times they carry.
  bool IsReplayTiming = false;
  // The stream to replay when FilePath is empty; only code sets it.
  std::shared_ptr<utils::ByteSource> Reader;

  // Checks client_options only.
  base::Expected<void> Validate() const;
};

// Starts the replay; the adapter ends by itself at the end of the input.
base::Expected<utils::Started> NewSimulatorAdapter(const base::Context& ctx, SimulatorConfig conf);

}  // namespace vrx_simulator

template <>
inline constexpr auto base::kFields<vrx_simulator::SimulatorConfig> =
    base::Fields(base::Field("client_options", &vrx_simulator::SimulatorConfig::ClientOptions),
                 base::Field("file_path", &vrx_simulator::SimulatorConfig::FilePath),
                 base::Field("is_replay_timing", &vrx_simulator::SimulatorConfig::IsReplayTiming));
