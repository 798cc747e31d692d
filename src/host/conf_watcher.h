// What the host watches a cloud-managed configuration's record through: the record's data
// when the watch begins, and a call for every later change.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/expected.h"
#include "lib/halvora/dict.h"

namespace host {

class ConfWatcher {
 public:
  using OnChange = std::function<void(const halvora::Dict& data)>;

  virtual ~ConfWatcher() = default;
  virtual base::Expected<void> Close() = 0;
  // Polls every interval until closed or ctx is done, calling onChange on this thread with
  // the data of every changed record.
  virtual base::Expected<void> WatchForChanges(const base::Context& ctx, base::Duration interval,
                                               const OnChange& onChange) = 0;
};

struct WatchedRecord {
  std::unique_ptr<ConfWatcher> Watcher;
  halvora::Dict Data;  // the record's data when the watcher was made
};

// Makes the watcher of one organization's configuration record and fetches the record.
using NewWatcherFn =
    std::function<base::Expected<WatchedRecord>(const std::string& oid, const std::string& guid)>;

inline constexpr base::Duration kConfPollInterval = std::chrono::seconds(60);

}  // namespace host
