// The lease of one received batch: from receipt to settlement its messages stay reserved for
// us, and the lease knows at every moment whether we still own them. Extensions run on the
// clock's shared timer, their calls on the engine's pool, so a lease holds no thread of its
// own. Ownership that is lost or uncertain cancels the batch's context, so that no work of an
// expired batch goes on. A queue whose permissions forbid extending switches renewal off for
// the adapter's life (RenewalCompatibility) instead of failing every batch.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/expected.h"
#include "base/worker_pool.h"
#include "support/sqsbatch/source.h"

namespace sqsbatch {

// One per adapter. Once an extension is refused for permission, no lease of the adapter
// renews or expires again: batches go on until their records are acknowledged, and messages
// whose reservation lapses meanwhile may be delivered again.
class RenewalCompatibility {
 public:
  explicit RenewalCompatibility(std::function<void(const std::string&)> warning = nullptr);

  void Disable();
  bool IsDisabled() const { return disabled_.load(); }
  // The adapter's warning callback; may be empty.
  void Warn(const std::string& text) const {
    if (warning_) warning_(text);
  }

 private:
  std::function<void(const std::string&)> warning_;
  std::atomic<bool> disabled_{false};
  std::once_flag once_;
};

class BatchLease {
 public:
  // Starts renewing at once. A batch with a missing, empty or repeated receipt, or one
  // received too long ago, gets a lease whose context is already cancelled with the cause.
  // `source`, `messages` and `calls` must outlive the lease.
  BatchLease(const base::Context& parent, Source& source, const Batch& messages,
             base::Instant receipt, RenewalCompatibility* compatibility, base::WorkerPool& calls);
  ~BatchLease();
  BatchLease(const BatchLease&) = delete;
  BatchLease& operator=(const BatchLease&) = delete;

  // Everything of the batch runs under this context; its cause says why the batch ended.
  const base::Context& Context() const { return batch_.GetContext(); }
  // Until when we may still act on the batch.
  base::Instant KnownDeadline() const;
  // Ends the batch for passing its deadline; nothing with renewal switched off.
  std::optional<base::Error> Expire();
  // Stops renewing, waits for an extension in flight, and says whether the lease is still good.
  base::Expected<void> StopAndJoin();
  // The context to settle the batch under: at most the call budget, never past the lease.
  base::Expected<base::Context> CleanupContext();
  // Ends everything of the lease; harmless after StopAndJoin.
  void Abort();

 private:
  // What the timer and the pool share with the lease. A callback touches the lease only
  // while it counts in `inFlight` or holds `mu` with `stopped` unset; stopping waits for both.
  struct sync {
    std::mutex mu;
    std::condition_variable cv;
    base::TimerId timer = 0;
    int inFlight = 0;
    bool stopped = false;
  };

  void arm();
  void fire(const std::shared_ptr<sync>& s);
  void extend(const std::shared_ptr<sync>& s, base::Instant t, base::Instant kd);
  void stop();
  base::Instant knownDeadline(base::Instant deadline) const;

  base::CancelSource batch_;
  base::CancelSource renewCtl_;
  Source& source_;
  const Batch& messages_;
  const LeaseTerms terms_;
  const base::Instant hardDeadline_;
  const base::Instant originalDeadline_;
  RenewalCompatibility ownCompatibility_;
  RenewalCompatibility* compatibility_;
  base::WorkerPool& calls_;
  base::Clock& clock_;
  std::shared_ptr<sync> sync_;
  base::Instant deadline_;  // guarded by sync_->mu
};

}  // namespace sqsbatch
