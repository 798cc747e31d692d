#include "support/sqsbatch/lease.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>

#include "base/strings.h"
#include "lib/aws/errors.h"

namespace sqsbatch {
namespace {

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
    if (!id || id->empty() || id->size() > 2) return false;
    size_t v = 0;
    for (char c : *id) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<size_t>(c - '0');
    }
    if (std::to_string(v) != *id || v >= n_) return false;
    return seen_.insert(v).second;
  }

 private:
  size_t n_;
  std::set<size_t> seen_;
};

bool idsValid(const aws::BatchOutput& out, size_t n) {
  idChecker ids(n);
  for (const auto& s : out.Successful) {
    if (!ids.Add(s.ID)) return false;
  }
  for (const auto& f : out.Failed) {
    if (!ids.Add(f.ID)) return false;
  }
  return true;
}

}  // namespace

bool RenewalPermissionDenied(const base::Expected<aws::BatchOutput>& reply, size_t n) {
  if (!reply) {
    const base::Error& err = reply.error();
    const int status = err.Status();
    if (status == 403) return true;
    if (status >= 500 || status == 429) return false;
    return permissionDeniedCode(aws::ErrorCode(err));
  }
  const aws::BatchOutput& out = *reply;
  if (out.Failed.empty() || out.Failed.size() + out.Successful.size() != n) return false;
  if (!idsValid(out, n)) return false;
  return std::all_of(out.Failed.begin(), out.Failed.end(),
                     [](const aws::BatchFailure& f) { return permissionDeniedCode(f.Code); });
}

bool StaleReceiptCode(std::string_view code, std::string_view message) {
  if (code == "InvalidIdFormat" || code == "ReceiptHandleIsInvalid") return true;
  if (code != "InvalidParameterValue") return false;
  const std::string m = base::ToLower(message);
  const bool handle =
      m.find("receipt handle") != std::string::npos || m.find("receipthandle") != std::string::npos;
  const bool bad = m.find("expired") != std::string::npos || m.find("invalid") != std::string::npos;
  return handle && bad;
}

RenewalCompatibility::RenewalCompatibility(std::function<void(const std::string&)> warning)
    : warning_(std::move(warning)) {}

void RenewalCompatibility::Disable() {
  std::call_once(once_, [this] {
    disabled_.Cancel();
    if (warning_) {
      warning_(
          "renewal_disabled_count=1 reason=permission_denied; native no-renew work continues "
          "until delivery receipts; expired handles may replay");
    }
  });
}

bool RenewalCompatibility::RetainStaleDelete(const base::Expected<aws::BatchOutput>& reply,
                                             size_t n) const {
  if (!IsDisabled() || n < 1) return false;
  size_t retained = 0;
  if (!reply) {
    const base::Error& err = reply.error();
    if (err.Status() != 0 && err.Status() != 400) return false;
    const aws::ServiceError* se = aws::AsServiceError(err);
    if (se == nullptr || !StaleReceiptCode(se->Code, se->Message)) return false;
    retained = n;
  } else {
    const aws::BatchOutput& out = *reply;
    if (out.Failed.empty() || out.Failed.size() + out.Successful.size() != n) return false;
    if (!idsValid(out, n)) return false;
    for (const auto& f : out.Failed) {
      if (!StaleReceiptCode(f.Code, f.Message)) return false;
    }
    retained = out.Failed.size();
  }
  if (warning_) {
    warning_(fmt::format(
        "delete_retained_count={} reason=expired_or_invalid_receipt_handle; delivered records "
        "retained for source replay",
        retained));
  }
  return true;
}

BatchLease::BatchLease(const base::Context& parent, const aws::SQSClient& client, std::string queue,
                       const std::vector<aws::SQSMessage>& messages, base::Instant receipt,
                       RenewalCompatibility* compatibility)
    : batch_(parent),
      renewCtl_(batch_.GetContext()),
      client_(client),
      queue_(std::move(queue)),
      hardDeadline_(base::SatAdd(receipt, kLeaseHardLimit)),
      originalDeadline_(base::SatAdd(receipt, kLeaseExtension)),
      compatibility_(compatibility != nullptr ? compatibility : &ownCompatibility_),
      deadline_(originalDeadline_) {
  std::set<std::string_view> seen;
  for (size_t i = 0; i < messages.size(); ++i) {
    const auto& handle = messages[i].ReceiptHandle;
    if (!handle || handle->empty() || !seen.insert(*handle).second) {
      batch_.Cancel(base::Error(std::string(kInvalidReceiptHandle)));
      break;
    }
    entries_.push_back({std::to_string(i), *handle, kVisibilityTimeoutSeconds});
  }
  if (Context().GetClock().Steady() >= std::min(deadline_, hardDeadline_)) Expire();
  renewer_ = std::thread([this] { renew(); });
}

BatchLease::~BatchLease() { Abort(); }

base::Instant BatchLease::KnownDeadline() const {
  base::Instant kd;
  {
    std::lock_guard lock(mu_);
    kd = std::min(deadline_, hardDeadline_);
  }
  if (compatibility_->IsDisabled()) kd = std::min(kd, originalDeadline_);
  return kd;
}

std::optional<base::Error> BatchLease::Expire() {
  if (compatibility_->IsDisabled()) return std::nullopt;
  base::Error err(base::ErrDeadlineExceeded);
  batch_.Cancel(err);
  return err;
}

void BatchLease::renew() {
  const base::Context& rctx = renewCtl_.GetContext();
  base::Clock& clock = rctx.GetClock();
  // Wakes the wait below when another lease switches renewal off.
  base::Subscription onDisabled = compatibility_->Disabled().OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  auto stopping = [&] {
    return rctx.Done() || compatibility_->IsDisabled() || [&] {
      std::lock_guard lock(mu_);
      return stopRequested_;
    }();
  };
  while (!compatibility_->IsDisabled()) {
    const base::Instant kd = KnownDeadline();
    base::Instant now = clock.Steady();
    if (now >= kd) {
      Expire();
      return;
    }
    const base::Duration interval = std::min<base::Duration>((kd - now) / 2, kLeaseExtension / 3);
    {
      std::unique_lock lock(mu_);
      const base::Instant until = base::SatAdd(now, interval);
      rctx.Wait(
          cv_, lock, [&] { return stopRequested_ || compatibility_->IsDisabled(); }, until);
    }
    if (stopping()) return;
    const base::Instant t = clock.Steady();
    if (t >= kd) {
      Expire();
      return;
    }
    base::Expected<aws::BatchOutput> reply = [&] {
      base::Context call = rctx.WithDeadline(std::min(kd, base::SatAdd(t, kRenewalCallBudget)));
      return client_.ChangeMessageVisibilityBatch(call, queue_, entries_);
    }();
    if (RenewalPermissionDenied(reply, entries_.size())) {
      compatibility_->Disable();
      return;
    }
    if (compatibility_->IsDisabled()) return;
    if (!checkRenewal(reply)) return;
    if (clock.Steady() >= kd) {
      Expire();
      return;
    }
    std::lock_guard lock(mu_);
    deadline_ = std::min(base::SatAdd(t, kLeaseExtension), hardDeadline_);
  }
}

// Cancels the batch when the renewal failed or its reply does not account for every entry.
bool BatchLease::checkRenewal(const base::Expected<aws::BatchOutput>& reply) {
  std::optional<base::Error> err;
  if (!reply) {
    err = reply.error();
  } else if (!reply->Failed.empty() || reply->Successful.size() != entries_.size()) {
    err = base::Error("incomplete SQS visibility renewal");
  } else if (!idsValid(*reply, entries_.size())) {
    err = base::Error("invalid SQS visibility renewal response");
  }
  if (!err) return true;
  batch_.Cancel(base::Wrapf(*err, "SQS visibility ownership uncertain: {}"));
  return false;
}

void BatchLease::join() {
  if (renewer_.joinable()) renewer_.join();
}

base::Expected<void> BatchLease::StopAndJoin() {
  {
    std::lock_guard lock(mu_);
    stopRequested_ = true;
    cv_.notify_all();
  }
  join();
  if (auto cause = Context().Err()) return *cause;
  if (!compatibility_->IsDisabled() && Context().GetClock().Steady() >= KnownDeadline()) {
    if (auto err = Expire()) return *err;
  }
  return {};
}

base::Expected<base::Context> BatchLease::CleanupContext() {
  TRY(StopAndJoin());
  base::Instant d = base::SatAdd(Context().GetClock().Steady(), kRenewalCallBudget);
  if (!compatibility_->IsDisabled()) d = std::min(d, KnownDeadline());
  return Context().WithDeadline(d);
}

void BatchLease::Abort() {
  batch_.Cancel();
  renewCtl_.Cancel();
  join();
}

}  // namespace sqsbatch
