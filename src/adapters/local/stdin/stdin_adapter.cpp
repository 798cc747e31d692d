#include "adapters/local/stdin/stdin_adapter.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/timefmt.h"
#include "os/stdin.h"
#include "support/utils/close_vrx.h"
#include "support/utils/line_reader.h"
#include "support/utils/logger.h"
#include "support/utils/ship_line.h"
#include "support/utils/stop_blocked_producers.h"

namespace vrx_stdin {
namespace {

// Standard input; closing it ends a read that waits for more.
class StdinSource final : public utils::ByteSource {
 public:
  explicit StdinSource(std::unique_ptr<os::StdinReader> in) : in_(std::move(in)) {}
  base::Expected<size_t> Read(char* buf, size_t n) override { return in_->Read(buf, n); }
  void Close() override { in_->Cancel(); }

 private:
  std::unique_ptr<os::StdinReader> in_;
};

}  // namespace

StdinAdapter::StdinAdapter(const base::Context& ctx, StdinConfig conf,
                           std::unique_ptr<utils::Sink> client,
                           std::unique_ptr<utils::ByteSource> input)
    : clock_(ctx.GetClock()),
      conf_(std::move(conf)),
      vrxClient_(std::move(client)),
      input_(std::move(input)) {
  writeTimeout_ = utils::WriteTimeout(conf_.WriteTimeoutSec);
}

StdinAdapter::~StdinAdapter() {
  isRunning_.store(false);
  input_->Close();
  if (reader_.joinable()) reader_.join();
}

std::shared_ptr<base::Signal> StdinAdapter::Start() {
  auto stopped = base::Signal::Make();
  reader_ = std::thread([this, stopped] {
    handleInput();
    stopped->Close();
  });
  return stopped;
}

base::Expected<void> StdinAdapter::Close() {
  utils::ProducerWatchdog watchdog = utils::StopBlockedProducers(vrxClient_, clock_);
  utils::Logger(conf_.ClientOptions).Debug("closing");
  isRunning_.store(false);
  // Reading stops before the drain: input not yet read stays in the pipe for whatever reads
  // it next (a reloaded adapter), rather than being read and dropped by a closing one.
  input_->Close();
  base::Expected<void> drained = vrxClient_->Drain(std::chrono::seconds(60));
  auto closed = utils::CloseVRX(*vrxClient_, conf_.ClientOptions);
  if (!drained) return std::move(drained).error();
  return std::move(closed.Err);
}

void StdinAdapter::handleInput() {
  std::optional<base::Error> err = utils::ReadLineBatches(
      *input_, isRunning_, [this](std::vector<std::string>& lines) { handleLines(lines); },
      [this] {
        utils::Logger(conf_.ClientOptions)
            .Warn("a line longer than 64 MiB: shipped in pieces of 64 MiB");
      });
  if (err)
    utils::Logger(conf_.ClientOptions).Error(base::Wrapf(std::move(*err), "os.Stdin.Read(): {}"));
}

// The lines of one read were read at one time, and are admitted to the send window together.
void StdinAdapter::handleLines(std::vector<std::string>& lines) {
  const auto ms = static_cast<uint64_t>(base::UnixMillis(clock_.Now()));
  for (std::string& line : lines) {
    if (line.empty()) continue;
    // Default-initialised: the members have initialisers of their own, so zeroing it all first
    // is wasted work on every line.
    auto msg = std::make_shared_for_overwrite<vrxclient::protocol::DataMessage>();
    msg->TextPayload = std::move(line);
    msg->TimestampMs = ms;
    batch_.push_back(std::move(msg));
  }
  utils::ShipLines(*vrxClient_, conf_.ClientOptions, batch_, writeTimeout_);
}

base::Expected<void> StdinConfig::Validate() const {
  return utils::ValidateClientOptions(ClientOptions);
}

base::Expected<utils::Started> NewStdinAdapter(const base::Context& ctx, StdinConfig conf) {
  TRY_ASSIGN(std::unique_ptr<os::StdinReader> in, os::StdinReader::Open());
  TRY_ASSIGN(std::unique_ptr<utils::Sink> client, utils::NewClient(ctx, conf.ClientOptions));
  auto adapter = std::make_unique<StdinAdapter>(ctx, std::move(conf), std::move(client),
                                                std::make_unique<StdinSource>(std::move(in)));
  std::shared_ptr<base::Signal> stopped = adapter->Start();
  return utils::Started{std::move(adapter), std::move(stopped)};
}

}  // namespace vrx_stdin
