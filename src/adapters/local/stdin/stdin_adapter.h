// The "stdin" adapter: ships every line of standard input as one text record, until the input
// ends; then its stopped signal closes and the host shuts down.
#pragma once

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#include "adapters/local/stdin/stdin.h"
#include "base/context.h"
#include "base/expected.h"
#include "base/signal.h"
#include "support/utils/adapter.h"
#include "support/utils/byte_source.h"
#include "support/utils/close_vrx.h"
#include "support/utils/line_reader.h"
#include "support/utils/ship_line.h"
#include "support/utils/stop_blocked_producers.h"

namespace vrx_stdin {

// The adapter over any client with the ingestion client's Ship, BeginDrain, Drain and Close;
// NewStdinAdapter gives it the real client and standard input.
template <class Client>
class StdinAdapter final : public utils::VRXClient {
 public:
  StdinAdapter(const base::Context& ctx, StdinConfig conf, std::unique_ptr<Client> client,
               std::unique_ptr<utils::ByteSource> input)
      : clock_(ctx.GetClock()),
        conf_(std::move(conf)),
        vrxClient_(std::move(client)),
        input_(std::move(input)) {
    const uint64_t secs = conf_.WriteTimeoutSec == 0 ? 600 : conf_.WriteTimeoutSec;
    // Seconds beyond the signed range saturate instead of wrapping into a negative timeout.
    const auto bounded = static_cast<int64_t>(std::min<uint64_t>(secs, INT64_MAX));
    writeTimeout_ = base::SatMul(std::chrono::seconds(1), bounded);
  }

  // Close ends the read but does not wait for the reader; this does.
  ~StdinAdapter() override {
    isRunning_.store(false);
    input_->Close();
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
    isRunning_.store(false);
    // Reading stops before the drain: input not yet read stays in the pipe for whatever reads
    // it next (a reloaded adapter), rather than being read and dropped by a closing one.
    input_->Close();
    base::Expected<void> drained = vrxClient_->Drain(std::chrono::seconds(60));
    auto closed = utils::CloseVRX(*vrxClient_, conf_.ClientOptions);
    if (!drained) return std::move(drained).error();
    return std::move(closed.Err);
  }

 private:
  void handleInput() {
    std::optional<base::Error> err = utils::ReadLines(
        *input_, isRunning_, [this](std::string line) { handleLine(std::move(line)); });
    if (err && conf_.ClientOptions.OnError) {
      conf_.ClientOptions.OnError(base::Wrapf(std::move(*err), "os.Stdin.Read(): {}"));
    }
  }

  void handleLine(std::string line) {
    if (line.empty()) return;
    vrxclient::protocol::DataMessage msg;
    msg.TextPayload = std::move(line);
    msg.TimestampMs = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now().time_since_epoch())
            .count());
    utils::ShipLine(*vrxClient_, conf_.ClientOptions, std::move(msg), writeTimeout_);
  }

  base::Clock& clock_;
  StdinConfig conf_;
  std::unique_ptr<Client> vrxClient_;
  std::unique_ptr<utils::ByteSource> input_;
  base::Duration writeTimeout_{0};
  std::atomic<bool> isRunning_{true};
  std::thread reader_;
};

}  // namespace vrx_stdin
