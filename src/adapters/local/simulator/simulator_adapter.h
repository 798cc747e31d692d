// The "simulator" adapter: replays a file (or a stream handed over in code) line by line, and
// with is_replay_timing spaces the records by the event times they carry, so a recorded stream
// reaches the platform at the pace it was recorded. It ends by itself at the end of the input.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "adapters/local/simulator/simulator.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/expected.h"
#include "base/signal.h"
#include "support/utils/adapter.h"
#include "support/utils/byte_source.h"
#include "support/utils/client_view.h"
#include "support/utils/event.h"

namespace vrx_simulator {

// NewSimulatorAdapter gives it the real client. Time comes from the context's clock.
class SimulatorAdapter final : public utils::VRXClient {
 public:
  SimulatorAdapter(const base::Context& ctx, SimulatorConfig conf,
                   std::unique_ptr<utils::Sink> client, std::shared_ptr<utils::ByteSource> input);
  ~SimulatorAdapter() override;

  std::shared_ptr<base::Signal> Start();
  base::Expected<void> Close() override;

 private:
  void stop();
  void handleInput();
  void handleLine(std::string line);
  bool replayTimedEvent(const std::string& line);
  int64_t nowMs() const;

  base::Clock& clock_;
  utils::Event stopping_;
  SimulatorConfig conf_;
  std::unique_ptr<utils::Sink> vrxClient_;
  std::shared_ptr<utils::ByteSource> dataReader_;
  std::atomic<bool> isRunning_{true};
  // Owned by the reader thread.
  int64_t lastEventTime_ = 0;
  int64_t lastSentTime_ = 0;
  std::thread reader_;
};

}  // namespace vrx_simulator
