// The lease of one received SQS batch: from receipt to deletion its messages stay invisible to
// the queue's other consumers, and the lease knows at every moment whether we still own them.
// Ownership that is lost or uncertain cancels the batch's context, so that no work of an
// expired batch goes on. A queue whose permissions forbid changing visibility switches
// renewal off for the adapter's life (RenewalCompatibility) instead of failing every batch.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/expected.h"
#include "lib/aws/sqs.h"

namespace sqsbatch {

using namespace std::chrono_literals;

// A lease runs this long from receipt and from the start of each successful renewal; the
// visibility asked for is 10 s longer, so ownership always ends before the messages reappear.
inline constexpr base::Duration kLeaseExtension = 50s;
inline constexpr int kVisibilityTimeoutSeconds = 60;
// The longest a visibility change or a delete may take.
inline constexpr base::Duration kRenewalCallBudget = 5s;
inline constexpr base::Duration kShipAttemptTimeout = 200ms;
inline constexpr base::Duration kShutdownBudget = 10s;
// SQS keeps a message invisible for at most 12 hours after its receipt.
inline constexpr base::Duration kLeaseHardLimit = 42600s;

inline constexpr std::string_view kInvalidReceiptHandle = "invalid or duplicate SQS receipt handle";

// One per adapter. Once a renewal is refused for permission, no lease of the adapter renews or
// expires again: batches go on until their records are acknowledged, and messages whose
// visibility lapses meanwhile may be delivered again.
class RenewalCompatibility {
 public:
  explicit RenewalCompatibility(std::function<void(const std::string&)> warning = nullptr);

  void Disable();
  bool IsDisabled() const { return disabled_.GetContext().Done(); }
  // Done once renewal is switched off; lets a waiting renewal wake at once.
  const base::Context& Disabled() const { return disabled_.GetContext(); }

  // Whether a failed delete of n entries counts as done: only with renewal switched off, and
  // only when every failure is a stale receipt handle (those messages will come back).
  bool RetainStaleDelete(const base::Expected<aws::BatchOutput>& reply, size_t n) const;

 private:
  std::function<void(const std::string&)> warning_;
  base::CancelSource disabled_;
  std::once_flag once_;
};

// Whether a visibility change of n entries was refused for lack of permission.
bool RenewalPermissionDenied(const base::Expected<aws::BatchOutput>& reply, size_t n);
// Whether an SQS error code and message mean an expired or invalid receipt handle.
bool StaleReceiptCode(std::string_view code, std::string_view message);

class BatchLease {
 public:
  // Starts renewing at once. A batch with a missing, empty or repeated receipt handle, or one
  // received too long ago, gets a lease whose context is already cancelled with the cause.
  BatchLease(const base::Context& parent, const aws::SQSClient& client, std::string queue,
             const std::vector<aws::SQSMessage>& messages, base::Instant receipt,
             RenewalCompatibility* compatibility);
  ~BatchLease();
  BatchLease(const BatchLease&) = delete;
  BatchLease& operator=(const BatchLease&) = delete;

  // Everything of the batch runs under this context; its cause says why the batch ended.
  const base::Context& Context() const { return batch_.GetContext(); }
  // Until when we may still act on the batch.
  base::Instant KnownDeadline() const;
  // Ends the batch for passing its deadline; nothing with renewal switched off.
  std::optional<base::Error> Expire();
  // Stops renewing and says whether the lease is still good.
  base::Expected<void> StopAndJoin();
  // The context to delete the batch's messages under: at most 5 s, never past the lease.
  base::Expected<base::Context> CleanupContext();
  // Ends everything of the lease; harmless after StopAndJoin.
  void Abort();

 private:
  void renew();
  bool checkRenewal(const base::Expected<aws::BatchOutput>& reply);
  void join();

  base::CancelSource batch_;
  base::CancelSource renewCtl_;
  const aws::SQSClient& client_;
  const std::string queue_;
  std::vector<aws::ChangeVisibilityEntry> entries_;
  const base::Instant hardDeadline_;
  const base::Instant originalDeadline_;
  RenewalCompatibility ownCompatibility_;
  RenewalCompatibility* compatibility_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  base::Instant deadline_;
  bool stopRequested_ = false;
  std::thread renewer_;
};

}  // namespace sqsbatch
