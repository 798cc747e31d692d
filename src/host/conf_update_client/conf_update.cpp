#include "host/conf_update_client/conf_update.h"

#include <fmt/format.h>

#include "base/signal.h"

namespace confupdateclient {
namespace {

// Waits on one of the clock's timers rather than a sleeping wait, so that on a test clock the
// armed timer shows that the watch is waiting. False when ctx ended the wait.
bool sleep(const base::Context& ctx, base::Duration d) {
  auto woke = base::Signal::Make();
  base::Clock& clock = ctx.GetClock();
  const base::TimerId id =
      clock.Schedule(base::SatAdd(clock.Steady(), d), [woke] { woke->Close(); });
  if (woke->Wait(ctx)) return true;
  (void)clock.Cancel(id);
  return false;
}

}  // namespace

ConfUpdateClient::ConfUpdateClient(std::string oid, std::string confGUID,
                                   std::shared_ptr<halvora::Organization> org,
                                   std::shared_ptr<halvora::HVLogger> logger)
    : oid_(std::move(oid)),
      confGUID_(std::move(confGUID)),
      org_(org),
      hive_(std::move(org)),
      logger_(std::move(logger)) {}

base::Expected<halvora::HiveData> ConfUpdateClient::fetch(std::optional<std::string> etag) {
  halvora::HiveArgs args;
  args.HiveName = std::string(kHiveName);
  args.PartitionKey = oid_;
  args.ETag = std::move(etag);
  return hive_.GetPublicByGUID(confGUID_, args);
}

base::Expected<host::WatchedRecord> NewConfUpdateClient(const std::string& oid,
                                                        const std::string& confGUID,
                                                        std::shared_ptr<halvora::HVLogger> logger) {
  halvora::ClientOptions opts;
  opts.OID = oid;
  TRY_ASSIGN(std::shared_ptr<halvora::Organization> org,
             halvora::NewOrganizationFromClientOptions(opts, logger));
  std::unique_ptr<ConfUpdateClient> client(
      new ConfUpdateClient(oid, confGUID, std::move(org), std::move(logger)));
  TRY_ASSIGN(halvora::HiveData record, client->fetch(std::nullopt));
  client->lastEtag_ = record.SysMtd.Etag;
  return host::WatchedRecord{std::move(client), std::move(record.Data)};
}

base::Expected<void> ConfUpdateClient::WatchForChanges(const base::Context& ctx,
                                                       base::Duration interval,
                                                       const OnChange& onChange) {
  if (isRunning_.exchange(true)) return base::Error("already running");
  while (true) {
    // Ending the wait early is how the owner stops the watch: not an error.
    if (!sleep(ctx, interval)) return {};
    if (!isRunning_) return {};
    auto record = fetch(lastEtag_);
    if (!record) {
      logger_->Error(fmt::format("error getting public record: {}", record.error()));
      continue;
    }
    // An unchanged record comes back without data and leaves the tag as it was.
    if (record->Data.empty()) continue;
    lastEtag_ = record->SysMtd.Etag;
    logger_->Info("conf update received");
    onChange(record->Data);
  }
}

base::Expected<void> ConfUpdateClient::Close() {
  isRunning_ = false;
  org_->Close();
  return {};
}

}  // namespace confupdateclient
