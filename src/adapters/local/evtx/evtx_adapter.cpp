#include "adapters/local/evtx/evtx_adapter.h"

#include <chrono>

#include "base/timefmt.h"
#include "lib/vrxclient/protocol.h"
#include "os/files.h"
#include "support/utils/close_vrx.h"
#include "support/utils/logger.h"
#include "support/utils/ship_line.h"
#include "support/utils/stop_blocked_producers.h"

namespace vrx_evtx {
namespace {

class FileSource final : public evtx::ByteSource {
 public:
  explicit FileSource(os::File f) : f_(std::move(f)) {}
  base::Expected<size_t> ReadAt(char* buf, size_t n, int64_t offset) override {
    return f_.ReadAt(buf, n, offset);
  }

 private:
  os::File f_;
};

}  // namespace

base::Expected<void> EVTXConfig::Validate() const {
  TRY(utils::ValidateClientOptions(ClientOptions));
  if (FilePath.empty()) return base::Error("file_path missing");
  return {};
}

base::Expected<utils::Started> NewEVTXAdapter(const base::Context& ctx, EVTXConfig conf) {
  TRY_ASSIGN(os::File file, os::File::Open(conf.FilePath));
  TRY_ASSIGN(std::unique_ptr<evtx::EventGenerator> events,
             evtx::EventGenerator::GenerateEvents(std::make_unique<FileSource>(std::move(file))));
  TRY_ASSIGN(std::unique_ptr<utils::Sink> client, utils::NewClient(ctx, conf.ClientOptions));
  auto adapter =
      std::make_unique<EVTXAdapter>(ctx, std::move(conf), std::move(events), std::move(client));
  std::shared_ptr<base::Signal> stopped = adapter->Start();
  return utils::Started{std::move(adapter), std::move(stopped)};
}

EVTXAdapter::EVTXAdapter(const base::Context& ctx, EVTXConfig conf,
                         std::unique_ptr<evtx::EventGenerator> events,
                         std::unique_ptr<utils::Sink> client)
    : clock_(ctx.GetClock()),
      conf_(std::move(conf)),
      events_(std::move(events)),
      vrxClient_(std::move(client)) {
  writeTimeout_ = utils::WriteTimeout(conf_.WriteTimeoutSec);
}

EVTXAdapter::~EVTXAdapter() {
  events_->Close();
  if (shipper_.joinable()) shipper_.join();
}

std::shared_ptr<base::Signal> EVTXAdapter::Start() {
  auto stopped = base::Signal::Make();
  shipper_ = std::thread([this, stopped] {
    shipAll();
    stopped->Close();
  });
  return stopped;
}

base::Expected<void> EVTXAdapter::Close() {
  utils::ProducerWatchdog watchdog = utils::StopBlockedProducers(vrxClient_, clock_);
  utils::Logger(conf_.ClientOptions).Debug("closing");
  events_->Close();
  base::Expected<void> drained = vrxClient_->Drain(std::chrono::seconds(60));
  auto closed = utils::CloseVRX(*vrxClient_, conf_.ClientOptions);
  if (!drained) return std::move(drained).error();
  return std::move(closed.Err);
}

void EVTXAdapter::shipAll() {
  while (std::optional<evtx::GeneratedEvent> item = events_->Next()) {
    if (item->Err) {
      // Damage costs the records it holds, not the rest of the file.
      utils::Logger(conf_.ClientOptions)
          .Error(base::Wrapf(std::move(*item->Err), "evtx.Parse(): {}"));
      continue;
    }
    handleEvent(std::move(item->Event));
  }
  utils::Logger(conf_.ClientOptions).Debug("finished processing file, waiting to drain");
  (void)vrxClient_->Drain(std::chrono::seconds(600));
}

void EVTXAdapter::handleEvent(base::Object event) {
  // Constructed from the event, not assigned, so that it keeps the record's own storage.
  vrxclient::protocol::DataMessage msg{.JsonPayload = std::move(event)};
  msg.TimestampMs = static_cast<uint64_t>(base::UnixMillis(clock_.Now()));
  utils::ShipLine(*vrxClient_, conf_.ClientOptions, std::move(msg), writeTimeout_);
}

}  // namespace vrx_evtx
