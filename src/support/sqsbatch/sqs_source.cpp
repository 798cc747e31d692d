/*
 * Receives, extends and deletes SQS messages in batches and turns each reply into a verdict for
 * the lease or the settlement. Entries are sent with their position as Id, and partial replies are
 * believed only when their counts and Ids match what was sent. A renewal reply is read first as a
 * permission refusal, then as a fault, and otherwise as a success. A delete that failed on stale
 * receipts counts as done once renewal is off, which is why settlement reads the lease's
 * compatibility state.
 */
#include "support/sqsbatch/sqs_source.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>

#include "base/strings.h"
#include "lib/aws/errors.h"

namespace sqsbatch {
namespace {

// A receive waits 5 s for messages; one that takes twice that has failed.
constexpr base::Duration kReceiveTimeout = 10s;

constexpr std::array<std::string_view, 5> kPermissionDeniedCodes = {
    "Forbidden", "AccessDenied", "AccessDeniedFault", "AccessDeniedException",
    "UnauthorizedOperation"};

bool permissionDeniedCode(std::string_view code) {
  return std::find(kPermissionDeniedCodes.begin(), kPermissionDeniedCodes.end(), code) !=
         kPermissionDeniedCodes.end();
}

// A batch Id we sent is the decimal text of the entry's index; anything else in a reply (a
// sign, a leading zero, an index we never sent, one answered twice) means the reply is not
// about our entries.
class idChecker {
 public:
  explicit idChecker(size_t n) : n_(n) {}
  bool Add(const std::optional<std::string>& id) {
    // Two digits are enough for batches of at most ten and keep the sum below from overflowing.
    if (!id || id->empty() || id->size() > 2) return false;
    size_t v = 0;
    for (char c : *id) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<size_t>(c - '0');
    }
    // Turning the number back into text catches leading zeros: "07" gives 7, whose text is "7".
    // With n = 3, "2" passes and "3" does not.
    if (std::to_string(v) != *id || v >= n_) return false;
    return seen_.insert(v).second;
  }

 private:
  size_t n_;
  std::set<size_t> seen_;
};

bool idsValid(const aws::BatchOutput& out, size_t n) {
  // One checker covers both lists, so an Id reported as successful and as failed is rejected.
  // Missing answers are not noticed here; callers compare the counts, and n distinct Ids below n
  // then mean that every entry was answered.
  idChecker ids(n);
  for (const auto& s : out.Successful) {
    if (!ids.Add(s.ID)) return false;
  }
  for (const auto& f : out.Failed) {
    if (!ids.Add(f.ID)) return false;
  }
  return true;
}

// Why a renewal reply does not show every entry renewed; none when it does.
std::optional<base::Error> renewalFault(const base::Expected<aws::BatchOutput>& reply, size_t n) {
  if (!reply) return reply.error();
  if (!reply->Failed.empty() || reply->Successful.size() != n) {
    return base::Error("incomplete SQS visibility renewal");
  }
  if (!idsValid(*reply, n)) return base::Error("invalid SQS visibility renewal response");
  return std::nullopt;
}

}  // namespace

// A yes switches renewal off for the adapter's life, so doubtful replies give no.
bool RenewalPermissionDenied(const base::Expected<aws::BatchOutput>& reply, size_t n) {
  if (!reply) {
    const base::Error& err = reply.error();
    const int status = err.Status();
    if (status == 403) return true;
    // Server errors and throttling may pass, so they never count as a refusal, whatever code they
    // carry.
    if (status >= 500 || status == 429) return false;
    return permissionDeniedCode(aws::ErrorCode(err));
  }
  const aws::BatchOutput& out = *reply;
  // The empty check matters because all_of is true for an empty list, which would turn a full
  // success into a refusal.
  if (out.Failed.empty() || out.Failed.size() + out.Successful.size() != n) return false;
  if (!idsValid(out, n)) return false;
  // Successes beside the failures do not matter: 7 renewed and 3 denied is a refusal, but one
  // failure with another code makes it an ordinary fault.
  return std::all_of(out.Failed.begin(), out.Failed.end(),
                     [](const aws::BatchFailure& f) { return permissionDeniedCode(f.Code); });
}

bool StaleReceiptCode(std::string_view code, std::string_view message) {
  if (code == "InvalidIdFormat" || code == "ReceiptHandleIsInvalid") return true;
  // This code covers other bad parameters too, so the message must name the receipt handle and
  // call it expired or invalid, as in "The receipt handle has expired".
  if (code != "InvalidParameterValue") return false;
  const std::string m = base::ToLower(message);
  const bool handle =
      m.find("receipt handle") != std::string::npos || m.find("receipthandle") != std::string::npos;
  const bool bad = m.find("expired") != std::string::npos || m.find("invalid") != std::string::npos;
  return handle && bad;
}

bool RetainStaleDelete(const RenewalCompatibility& renewal,
                       const base::Expected<aws::BatchOutput>& reply, size_t n) {
  // While renewal works, a stale receipt is a real failure and must reach the caller.
  if (!renewal.IsDisabled() || n < 1) return false;
  size_t retained = 0;
  if (!reply) {
    const base::Error& err = reply.error();
    if (err.Status() != 0 && err.Status() != 400) return false;
    const aws::ServiceError* se = aws::AsServiceError(err);
    if (se == nullptr || !StaleReceiptCode(se->Code, se->Message)) return false;
    // The call failed as a whole, so none of the n entries is taken as deleted.
    retained = n;
  } else {
    const aws::BatchOutput& out = *reply;
    if (out.Failed.empty() || out.Failed.size() + out.Successful.size() != n) return false;
    if (!idsValid(out, n)) return false;
    for (const auto& f : out.Failed) {
      if (!StaleReceiptCode(f.Code, f.Message)) return false;
    }
    // With 5 entries, 3 deleted and 2 stale, the settlement counts as done and the warning reports
    // 2.
    retained = out.Failed.size();
  }
  renewal.Warn(fmt::format(
      "delete_retained_count={} reason=expired_or_invalid_receipt_handle; delivered records "
      "retained for source replay",
      retained));
  return true;
}

SQSSource::SQSSource(std::unique_ptr<aws::SQSClient> client, std::string queueURL)
    : client_(std::move(client)), queue_(std::move(queueURL)) {}

base::Expected<Batch> SQSSource::Receive(const base::Context& ctx) {
  aws::ReceiveMessageInput in;
  in.QueueURL = queue_;
  in.MaxNumberOfMessages = 10;
  in.VisibilityTimeout = kVisibilityTimeoutSeconds;
  in.WaitTimeSeconds = 5;
  TRY_ASSIGN(std::vector<aws::SQSMessage> got,
             client_->ReceiveMessage(ctx.WithTimeout(kReceiveTimeout), in));
  Batch out;
  out.reserve(got.size());
  // A missing receipt is passed on as it is; the lease's constructor cancels such a batch.
  for (auto& m : got) out.push_back({std::move(m.ReceiptHandle), std::move(m.Body)});
  return out;
}

base::Expected<Extension> SQSSource::Extend(const base::Context& ctx, const Batch& batch) {
  std::vector<aws::ChangeVisibilityEntry> entries;
  entries.reserve(batch.size());
  for (size_t i = 0; i < batch.size(); ++i) {
    // Reading the receipt unchecked relies on the lease, which does not start renewing a batch
    // that lacks one.
    entries.push_back({std::to_string(i), *batch[i].Receipt, kVisibilityTimeoutSeconds});
  }
  auto reply = client_->ChangeMessageVisibilityBatch(ctx, queue_, entries);
  // Must come before the fault check, which would also match a refusal and cancel the batch
  // instead of switching renewal off.
  if (RenewalPermissionDenied(reply, entries.size())) return Extension::kRefused;
  if (auto fault = renewalFault(reply, entries.size())) {
    return base::Wrapf(*fault, "SQS visibility ownership uncertain: {}");
  }
  return Extension::kExtended;
}

base::Expected<void> SQSSource::Settle(const Settlement& s, const Batch& batch,
                                       const std::vector<size_t>& which) {
  std::vector<aws::DeleteEntry> entries;
  entries.reserve(which.size());
  for (size_t i = 0; i < which.size(); ++i) {
    // The Id is the position in this request, not in the batch: for which = {0, 3, 4} the Ids are
    // 0, 1 and 2, so the reply can be checked against 3 entries.
    entries.push_back({std::to_string(i), *batch[which[i]].Receipt});
  }
  auto reply = client_->DeleteMessageBatch(s.Cleanup, queue_, entries);
  if (!reply) {
    // If the batch has ended, its cause explains the failure better than the error of the
    // interrupted call.
    if (auto cause = s.Batch.Err()) return *cause;
  }
  if (RetainStaleDelete(s.Renewal, reply, entries.size())) return {};
  if (!reply) return reply.error();
  // One failed entry fails the settlement, even though the others may already be deleted.
  if (!reply->Failed.empty()) {
    return base::Error("sqsClient.DeleteMessageBatch: failed to delete some messages");
  }
  return {};
}

}  // namespace sqsbatch
