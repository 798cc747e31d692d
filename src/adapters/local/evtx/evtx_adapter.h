// The "evtx" adapter: walks one EVTX file and ships each event record as a JSON record, then
// waits for the platform to acknowledge them, raises its stopped signal and the host shuts
// down. The walk is pulled by the shipping thread, so at most one decoded record is held
// beyond what the client buffers.
#pragma once

#include <memory>
#include <thread>

#include "adapters/local/evtx/evtx.h"
#include "base/clock.h"
#include "base/signal.h"
#include "lib/evtx/walker.h"
#include "support/utils/adapter.h"
#include "support/utils/client_view.h"

namespace vrx_evtx {

// NewEVTXAdapter gives it the real client and the opened file.
class EVTXAdapter final : public utils::VRXClient {
 public:
  EVTXAdapter(const base::Context& ctx, EVTXConfig conf,
              std::unique_ptr<evtx::EventGenerator> events, std::unique_ptr<utils::Sink> client);
  ~EVTXAdapter() override;

  std::shared_ptr<base::Signal> Start();
  // Does not wait for the shipping thread: once the client is closed it ends on its own.
  base::Expected<void> Close() override;

 private:
  void shipAll();
  void handleEvent(base::Object event);

  base::Clock& clock_;
  EVTXConfig conf_;
  std::unique_ptr<evtx::EventGenerator> events_;
  std::unique_ptr<utils::Sink> vrxClient_;
  base::Duration writeTimeout_{0};
  std::thread shipper_;
};

}  // namespace vrx_evtx
