// SQS as a source of the lease-and-confirm engine: long-poll receives of up to ten messages,
// visibility changes as lease extensions, batch deletes as settlements, and how SQS's
// refusals and partial batch replies are read.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "lib/aws/sqs.h"
#include "support/sqsbatch/lease.h"
#include "support/sqsbatch/source.h"

namespace sqsbatch {

using namespace std::chrono_literals;

// A lease runs 50 s from receipt and from the start of each successful renewal; the
// visibility asked for is 10 s longer, so ownership always ends before the messages reappear.
// SQS keeps a message invisible for at most 12 hours after its receipt.
inline constexpr LeaseTerms kSQSTerms{50s, 42600s, 5s, "invalid or duplicate SQS receipt handle"};
inline constexpr int kVisibilityTimeoutSeconds = 60;

class SQSSource final : public Source {
 public:
  SQSSource(std::unique_ptr<aws::SQSClient> client, std::string queueURL);

  std::string_view Name() const override { return "SQS"; }
  const LeaseTerms& Terms() const override { return kSQSTerms; }
  base::Expected<Batch> Receive(const base::Context& ctx) override;
  base::Expected<Extension> Extend(const base::Context& ctx, const Batch& batch) override;
  base::Expected<void> Settle(const Settlement& s, const Batch& batch,
                              const std::vector<size_t>& which) override;

 private:
  std::unique_ptr<aws::SQSClient> client_;
  const std::string queue_;
};

// Whether a visibility change of n entries was refused for lack of permission.
bool RenewalPermissionDenied(const base::Expected<aws::BatchOutput>& reply, size_t n);
// Whether an SQS error code and message mean an expired or invalid receipt handle.
bool StaleReceiptCode(std::string_view code, std::string_view message);
// Whether a failed delete of n entries counts as done: only with renewal switched off, and
// only when every failure is a stale receipt handle (those messages will come back).
bool RetainStaleDelete(const RenewalCompatibility& renewal,
                       const base::Expected<aws::BatchOutput>& reply, size_t n);

}  // namespace sqsbatch
