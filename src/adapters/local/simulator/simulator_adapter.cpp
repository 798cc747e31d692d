#include "adapters/local/simulator/simulator_adapter.h"

#include <chrono>
#include <optional>
#include <utility>

#include "adapters/local/simulator/event_time.h"
#include "base/timefmt.h"
#include "support/utils/close_vrx.h"
#include "support/utils/file_source.h"
#include "support/utils/line_reader.h"
#include "support/utils/logger.h"
#include "support/utils/ship_line.h"
#include "support/utils/stop_blocked_producers.h"

namespace vrx_simulator {

SimulatorAdapter::SimulatorAdapter(const base::Context& ctx, SimulatorConfig conf,
                                   std::unique_ptr<utils::Sink> client,
                                   std::shared_ptr<utils::ByteSource> input)
    : clock_(ctx.GetClock()),
      stopping_(ctx.GetClock()),
      conf_(std::move(conf)),
      vrxClient_(std::move(client)),
      dataReader_(std::move(input)) {}

SimulatorAdapter::~SimulatorAdapter() {
  stop();
  if (reader_.joinable()) reader_.join();
}

std::shared_ptr<base::Signal> SimulatorAdapter::Start() {
  auto stopped = base::Signal::Make();
  reader_ = std::thread([this, stopped] {
    handleInput();
    stopped->Close();
  });
  return stopped;
}

base::Expected<void> SimulatorAdapter::Close() {
  utils::ProducerWatchdog watchdog = utils::StopBlockedProducers(vrxClient_, clock_);
  utils::Logger(conf_.ClientOptions).Debug("closing");
  stop();
  if (reader_.joinable()) reader_.join();
  base::Expected<void> drained = vrxClient_->Drain(std::chrono::seconds(60));
  auto closed = utils::CloseVRX(*vrxClient_, conf_.ClientOptions);
  if (!drained) return std::move(drained).error();
  return std::move(closed.Err);
}

void SimulatorAdapter::stop() {
  isRunning_.store(false);
  stopping_.Set();  // ends a pacing wait at once
  if (dataReader_) dataReader_->Close();
}

void SimulatorAdapter::handleInput() {
  if (!dataReader_) return;  // nothing to replay: the adapter ends at once
  std::optional<base::Error> err = utils::ReadLines(
      *dataReader_, isRunning_, [this](std::string line) { handleLine(std::move(line)); });
  if (err) utils::Logger(conf_.ClientOptions).Error(base::Wrapf(std::move(*err), "io.Read(): {}"));
}

void SimulatorAdapter::handleLine(std::string line) {
  if (line.empty()) return;
  if (conf_.IsReplayTiming) replayTimedEvent(line);
  vrxclient::protocol::DataMessage msg;
  msg.TextPayload = std::move(line);
  msg.TimestampMs = static_cast<uint64_t>(nowMs());
  utils::ShipLine(*vrxClient_, conf_.ClientOptions, std::move(msg), utils::kDefaultWriteTimeout);
}

// Waits until the line's event time lies as far after the last paced line's as the clock has
// moved since that line was sent. The send time is read after the wait, so evenly spaced
// events leave evenly spaced.
bool SimulatorAdapter::replayTimedEvent(const std::string& line) {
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

int64_t SimulatorAdapter::nowMs() const { return base::UnixMillis(clock_.Now()); }

base::Expected<void> SimulatorConfig::Validate() const {
  return utils::ValidateClientOptions(ClientOptions);
}

base::Expected<utils::Started> NewSimulatorAdapter(const base::Context& ctx, SimulatorConfig conf) {
  std::shared_ptr<utils::ByteSource> input = conf.Reader;
  if (!conf.FilePath.empty()) {
    TRY_ASSIGN(input, utils::OpenFileSource(conf.FilePath));
  }
  // A failed client start drops the file opened above with it.
  TRY_ASSIGN(std::unique_ptr<utils::Sink> client, utils::NewClient(ctx, conf.ClientOptions));
  auto adapter =
      std::make_unique<SimulatorAdapter>(ctx, std::move(conf), std::move(client), std::move(input));
  std::shared_ptr<base::Signal> stopped = adapter->Start();
  return utils::Started{std::move(adapter), std::move(stopped)};
}

}  // namespace vrx_simulator
