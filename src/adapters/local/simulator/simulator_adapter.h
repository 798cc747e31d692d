// The "simulator" adapter: replays a file (or a stream handed over in code) line by line, and
// with is_replay_timing spaces the records by the event times they carry, so a recorded stream
// reaches the platform at the pace it was recorded. It ends by itself at the end of the input.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "adapters/local/simulator/event_time.h"
#include "adapters/local/simulator/simulator.h"
#include "base/context.h"
#include "base/expected.h"
#include "base/signal.h"
#include "support/utils/adapter.h"
#include "support/utils/close_vrx.h"
#include "support/utils/event.h"
#include "support/utils/line_reader.h"
#include "support/utils/ship_line.h"
#include "support/utils/stop_blocked_producers.h"

namespace vrx_simulator {

base::Expected<utils::Started> NewSimulatorAdapter(const base::Context& ctx, SimulatorConfig conf);

// The adapter over any client with the ingestion client's Ship, BeginDrain, Drain and Close;
// NewSimulatorAdapter gives it the real client. Time comes from the context's clock.
template <class Client>
class SimulatorAdapter final : public utils::VRXClient {
 public:
  SimulatorAdapter(const base::Context& ctx, SimulatorConfig conf, std::unique_ptr<Client> client,
                   std::shared_ptr<utils::ByteSource> input)
      : clock_(ctx.GetClock()),
        stopping_(ctx.GetClock()),
        conf_(std::move(conf)),
        vrxClient_(std::move(client)),
        dataReader_(std::move(input)) {}

  ~SimulatorAdapter() override {
    stop();
    if (reader_.joinable()) reader_.join();
  }

  std::shared_ptr<base::Signal> Start() {
    auto stopped = base::Signal::Make();
    reader_ = std::thread([this, stopped] {
      handleInput();
      stopped->Close();
    });
    return stopped;
  }

  base::Expected<void> Close() override {
    utils::ProducerWatchdog watchdog = utils::StopBlockedProducers(vrxClient_, clock_);
    if (conf_.ClientOptions.DebugLog) conf_.ClientOptions.DebugLog("closing");
    stop();
    if (reader_.joinable()) reader_.join();
    base::Expected<void> drained = vrxClient_->Drain(std::chrono::seconds(60));
    auto closed = utils::CloseVRX(*vrxClient_, conf_.ClientOptions);
    if (!drained) return std::move(drained).error();
    return std::move(closed.Err);
  }

 private:
  void stop() {
    isRunning_.store(false);
    stopping_.Set();  // ends a pacing wait at once
    if (dataReader_) dataReader_->Close();
  }

  void handleInput() {
    if (!dataReader_) return;  // nothing to replay: the adapter ends at once
    std::optional<base::Error> err = utils::ReadLines(
        *dataReader_, isRunning_, [this](std::string line) { handleLine(std::move(line)); });
    if (err && conf_.ClientOptions.OnError) {
      conf_.ClientOptions.OnError(base::Wrapf(std::move(*err), "io.Read(): {}"));
    }
  }

  void handleLine(std::string line) {
    if (line.empty()) return;
    if (conf_.IsReplayTiming) replayTimedEvent(line);
    vrxclient::protocol::DataMessage msg;
    msg.TextPayload = std::move(line);
    msg.TimestampMs = static_cast<uint64_t>(nowMs());
    utils::ShipLine(*vrxClient_, conf_.ClientOptions, std::move(msg), utils::kDefaultWriteTimeout);
  }

  // Waits until the line's event time lies as far after the last paced line's as the clock
  // has moved since that line was sent. The send time is read after the wait, so evenly
  // spaced events leave evenly spaced.
  bool replayTimedEvent(const std::string& line) {
    std::optional<int64_t> eventTime = EventTimeOf(line);
    if (!eventTime || *eventTime < lastEventTime_) return false;
    const int64_t gap = *eventTime - lastEventTime_;
    const int64_t elapsed = nowMs() - lastSentTime_;
    if (elapsed < gap && isRunning_.load()) {
      (void)stopping_.WaitFor(std::chrono::milliseconds(gap - elapsed));
    }
    lastEventTime_ = *eventTime;
    lastSentTime_ = nowMs();
    return true;
  }

  int64_t nowMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now().time_since_epoch())
        .count();
  }

  base::Clock& clock_;
  utils::Event stopping_;
  SimulatorConfig conf_;
  std::unique_ptr<Client> vrxClient_;
  std::shared_ptr<utils::ByteSource> dataReader_;
  std::atomic<bool> isRunning_{true};
  // Owned by the reader thread.
  int64_t lastEventTime_ = 0;
  int64_t lastSentTime_ = 0;
  std::thread reader_;
};

}  // namespace vrx_simulator
