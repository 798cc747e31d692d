#include "adapters/local/simulator/simulator_adapter.h"

#include "lib/vrxclient/client.h"
#include "support/utils/file_source.h"

namespace vrx_simulator {

base::Expected<void> SimulatorConfig::Validate() const {
  return utils::ValidateClientOptions(ClientOptions);
}

base::Expected<utils::Started> NewSimulatorAdapter(const base::Context& ctx, SimulatorConfig conf) {
  std::shared_ptr<utils::ByteSource> input = conf.Reader;
  if (!conf.FilePath.empty()) {
    TRY_ASSIGN(input, utils::OpenFileSource(conf.FilePath));
  }
  // A failed client start drops the file opened above with it.
  TRY_ASSIGN(std::unique_ptr<vrxclient::Client> client,
             vrxclient::NewClient(ctx, conf.ClientOptions));
  auto adapter = std::make_unique<SimulatorAdapter<vrxclient::Client>>(
      ctx, std::move(conf), std::move(client), std::move(input));
  std::shared_ptr<base::Signal> stopped = adapter->Start();
  return utils::Started{std::move(adapter), std::move(stopped)};
}

}  // namespace vrx_simulator
