// The "evtx" adapter: walks one EVTX file and ships each event record as a JSON record, then
// waits for the platform to acknowledge them, raises its stopped signal and the host shuts
// down. The walk is pulled by the shipping thread, so at most one decoded record is held
// beyond what the client buffers.
#pragma once

#include <chrono>
#include <memory>
#include <thread>

#include "adapters/local/evtx/evtx.h"
#include "base/clock.h"
#include "base/signal.h"
#include "base/timefmt.h"
#include "lib/evtx/walker.h"
#include "lib/vrxclient/protocol.h"
#include "support/utils/adapter.h"
#include "support/utils/client_view.h"
#include "support/utils/close_vrx.h"
#include "support/utils/ship_line.h"
#include "support/utils/stop_blocked_producers.h"

namespace vrx_evtx {

// NewEVTXAdapter gives it the real client and the opened file.
class EVTXAdapter final : public utils::VRXClient {
 public:
  EVTXAdapter(const base::Context& ctx, EVTXConfig conf,
              std::unique_ptr<evtx::EventGenerator> events, std::unique_ptr<utils::Sink> client)
      : clock_(ctx.GetClock()),
        conf_(std::move(conf)),
        events_(std::move(events)),
        vrxClient_(std::move(client)) {
    const uint64_t secs = conf_.WriteTimeoutSec == 0 ? 600 : conf_.WriteTimeoutSec;
    writeTimeout_ = base::SatMul(std::chrono::seconds(1), static_cast<int64_t>(secs));
  }

  ~EVTXAdapter() override {
    events_->Close();
    if (shipper_.joinable()) shipper_.join();
  }

  std::shared_ptr<base::Signal> Start() {
    auto stopped = base::Signal::Make();
    shipper_ = std::thread([this, stopped] {
      shipAll();
      stopped->Close();
    });
    return stopped;
  }

  // Does not wait for the shipping thread: once the client is closed it ends on its own.
  base::Expected<void> Close() override {
    utils::ProducerWatchdog watchdog = utils::StopBlockedProducers(vrxClient_, clock_);
    if (conf_.ClientOptions.DebugLog) conf_.ClientOptions.DebugLog("closing");
    events_->Close();
    base::Expected<void> drained = vrxClient_->Drain(std::chrono::seconds(60));
    auto closed = utils::CloseVRX(*vrxClient_, conf_.ClientOptions);
    if (!drained) return std::move(drained).error();
    return std::move(closed.Err);
  }

 private:
  void shipAll() {
    while (std::optional<evtx::GeneratedEvent> item = events_->Next()) {
      if (item->Err) {
        // Damage costs the records it holds, not the rest of the file.
        if (conf_.ClientOptions.OnError) {
          conf_.ClientOptions.OnError(base::Wrapf(std::move(*item->Err), "evtx.Parse(): {}"));
        }
        continue;
      }
      handleEvent(std::move(item->Event));
    }
    if (conf_.ClientOptions.DebugLog) {
      conf_.ClientOptions.DebugLog("finished processing file, waiting to drain");
    }
    (void)vrxClient_->Drain(std::chrono::seconds(600));
  }

  void handleEvent(base::Object event) {
    // Constructed from the event, not assigned, so that it keeps the record's own storage.
    vrxclient::protocol::DataMessage msg{.JsonPayload = std::move(event)};
    msg.TimestampMs = static_cast<uint64_t>(base::UnixMillis(clock_.Now()));
    utils::ShipLine(*vrxClient_, conf_.ClientOptions, std::move(msg), writeTimeout_);
  }

  base::Clock& clock_;
  EVTXConfig conf_;
  std::unique_ptr<evtx::EventGenerator> events_;
  std::unique_ptr<utils::Sink> vrxClient_;
  base::Duration writeTimeout_{0};
  std::thread shipper_;
};

}  // namespace vrx_evtx
