// The set of running adapters. The console entry tracks every adapter it starts, waits until
// one stops by itself or the process is asked to end, and then closes them all. A cloud reload
// swaps one adapter for another under the set's swap lock, which the final shutdown also
// holds, so a reload and the shutdown never overlap.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "base/context.h"
#include "base/signal.h"
#include "support/utils/adapter.h"

namespace host {

// One running adapter as the set sees it.
struct TrackedAdapter {
  std::unique_ptr<utils::VRXClient> Client;
  std::shared_ptr<base::Signal> Running;  // closes when the adapter's tasks have ended
  // Closes once the set has stopped watching Running (after it closed, or at once when the
  // adapter was tracked during shutdown).
  std::shared_ptr<base::Signal> WatchDone = base::Signal::Make();
};

class AdapterSet : public std::enable_shared_from_this<AdapterSet> {
 public:
  static std::shared_ptr<AdapterSet> Make();

  // Adds a started adapter. During the final shutdown the adapter is closed at once instead.
  std::shared_ptr<TrackedAdapter> Track(utils::Started started);
  // Takes an adapter out of the set: false when the set is closing or it is not there.
  bool Untrack(const std::shared_ptr<TrackedAdapter>& tracked);
  // Begins the final shutdown and closes every tracked adapter, one after another. Waits for
  // a reload in progress; does not wait for the adapters' stopped signals.
  base::Expected<void> CloseAll();
  // Reports that an adapter stopped by itself, or that a reload left none running.
  void NotifyStopped();
  // Done once a stop has been reported; the console entry waits on it beside the process's
  // stop requests.
  const base::Context& Stopped() const { return stopped_.GetContext(); }

  // Held for a whole reload, and by CloseAll.
  std::mutex& SwapLock() { return swap_; }

 private:
  AdapterSet() = default;
  void watch(const std::shared_ptr<TrackedAdapter>& tracked);

  std::mutex swap_;
  std::mutex mu_;  // never held while an adapter is started or closed
  std::vector<std::shared_ptr<TrackedAdapter>> running_;
  bool closing_ = false;
  base::CancelSource stopped_;
};

}  // namespace host
