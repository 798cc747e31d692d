#include "adapters/local/file/file_adapter.h"

#include <algorithm>

#include "support/utils/close_vrx.h"
#include "support/utils/ship_rule.h"
#include "support/utils/stop_blocked_producers.h"

namespace vrx_file {

base::Expected<void> FileConfig::Validate() const {
  TRY(utils::ValidateClientOptions(ClientOptions));
  if (FilePath.empty()) return base::Error("file_path missing");
  return {};
}

FileAdapter::FileAdapter(FileConfig conf, std::unique_ptr<utils::Sink> sink, base::Clock& clock)
    : conf_(std::move(conf)),
      vrxClient_(std::move(sink)),
      clock_(clock),
      cancel_(base::Context(clock)) {
  writeTimeout_ = utils::WriteTimeout(conf_.WriteTimeoutSec);
}

FileAdapter::~FileAdapter() { (void)Close(); }

std::shared_ptr<base::Signal> FileAdapter::Start() {
  auto stopped = base::Signal::Make();
  poller_ = std::thread([this, stopped] {
    pollFiles();
    stopped->Close();
  });
  return stopped;
}

base::Expected<void> FileAdapter::Close() {
  if (closed_.exchange(true)) return {};
  utils::ProducerWatchdog watchdog =
      utils::StopBlockedProducersAfter(vrxClient_, std::chrono::seconds(10), clock_);
  debug("closing");
  cancel_.Cancel();
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [path, info] : tailFiles_) {
      if (info->Tail) (void)info->Tail->Stop();
    }
    for (auto& [t, done] : retired_) (void)t->Stop();
  }
  {
    // Handlers waiting for their turn give up.
    std::lock_guard<std::mutex> lock(serialMu_);
    serialCv_.notify_all();
  }
  parquet_.JoinAll();
  if (poller_.joinable()) poller_.join();
  handlers_.JoinAll();
  pool_.Stop();
  base::Expected<void> drained = vrxClient_->Drain(std::chrono::seconds(60));
  auto closed = utils::CloseVRX(*vrxClient_, conf_.ClientOptions);
  if (!drained) return std::move(drained).error();
  return std::move(closed.Err);
}

base::Expected<utils::Started> NewFileAdapter(const base::Context& ctx, FileConfig conf) {
  TRY_ASSIGN(std::unique_ptr<utils::Sink> client, utils::NewClient(ctx, conf.ClientOptions));
  auto adapter = std::make_unique<FileAdapter>(std::move(conf), std::move(client), ctx.GetClock());
  std::shared_ptr<base::Signal> stopped = adapter->Start();
  return utils::Started{std::move(adapter), std::move(stopped)};
}

}  // namespace vrx_file
