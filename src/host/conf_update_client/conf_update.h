// The configuration watcher of a cloud-managed configuration: it fetches the organization's
// public record of the "external_adapter" hive by its GUID, and then asks for it again every
// interval with the entity tag of the last record taken, so that only a changed record comes
// back with data.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "host/conf_watcher.h"
#include "lib/halvora/hive.h"
#include "lib/halvora/logger.h"
#include "lib/halvora/organization.h"

namespace confupdateclient {

inline constexpr std::string_view kHiveName = "external_adapter";

class ConfUpdateClient final : public host::ConfWatcher {
 public:
  // Stops polling at the next wake-up and closes the handle's idle connections.
  base::Expected<void> Close() override;
  base::Expected<void> WatchForChanges(const base::Context& ctx, base::Duration interval,
                                       const OnChange& onChange) override;

 private:
  friend base::Expected<host::WatchedRecord> NewConfUpdateClient(
      const std::string&, const std::string&, std::shared_ptr<halvora::HVLogger>);
  ConfUpdateClient(std::string oid, std::string confGUID,
                   std::shared_ptr<halvora::Organization> org,
                   std::shared_ptr<halvora::HVLogger> logger);

  base::Expected<halvora::HiveData> fetch(std::optional<std::string> etag);

  std::string oid_;
  std::string confGUID_;
  std::shared_ptr<halvora::Organization> org_;
  halvora::HiveClient hive_;
  std::shared_ptr<halvora::HVLogger> logger_;
  std::atomic<bool> isRunning_{false};
  std::string lastEtag_;  // only the polling thread touches it after construction
};

// Fetches the record with a client made from the organization id alone (the record is
// public) and returns the watcher, not yet polling, with the record's data.
base::Expected<host::WatchedRecord> NewConfUpdateClient(const std::string& oid,
                                                        const std::string& confGUID,
                                                        std::shared_ptr<halvora::HVLogger> logger);

}  // namespace confupdateclient
