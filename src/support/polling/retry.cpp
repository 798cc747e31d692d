#include "support/polling/retry.h"

#include <limits>
#include <memory>
#include <utility>

#include "base/strings.h"
#include "support/utils/retry_after.h"

namespace polling {

bool RetryableStatus(int status) { return status == 408 || status == 429 || status >= 500; }

base::Error MarkRetry(base::Error err, std::string retryAfter) {
  auto mark = std::make_shared<RetryMark>();
  mark->RetryAfter = std::move(retryAfter);
  std::string text = err.Text();
  return base::Wrap(std::move(err), std::move(text)).WithDetail(std::move(mark));
}

const RetryMark* FindRetry(const base::Error& err) { return err.As<RetryMark>(); }

base::Duration RetrySettings::DelayAfter(int failedAttempts) const {
  base::Duration d = BaseDelay;
  for (int k = 1; k < failedAttempts && d < MaxDelay; ++k) d = base::SatMul(d, 2);
  return std::min(d, MaxDelay);
}

base::Expected<void> Retry(const base::Context& ctx, const RetrySettings& settings,
                           const std::function<bool(const base::Error&)>& transient,
                           const std::function<base::Expected<void>(int attempt)>& attempt) {
  for (int n = 1;; ++n) {
    base::Expected<void> r = attempt(n);
    if (r) return {};
    if (n >= settings.MaxAttempts || !transient(r.error())) return r;
    TRY(ctx.Sleep(settings.DelayAfter(n)));
  }
}

base::Duration Backoff::Next() {
  current_ = current_ == base::Duration{0} ? first_ : std::min(base::SatMul(current_, 2), cap_);
  return current_;
}

void FailureBudget::Fail(const base::Error& err, base::SysTime now) {
  if (!since_) since_ = now;
  last_ = err;
}

void FailureBudget::Reset() {
  since_.reset();
  last_.reset();
}

std::optional<base::SysTime> FailureBudget::End() const {
  if (!since_) return std::nullopt;
  return *since_ + budget_;
}

base::Duration FailureBudget::Cut(base::Duration d, base::SysTime now) const {
  if (!since_) return d;
  base::SysTime end = *since_ + budget_;
  if (end <= now) return base::Duration{0};
  return std::min(d, end - now);
}

bool FailureBudget::Spent(base::SysTime now) const { return since_ && now >= *since_ + budget_; }

}  // namespace polling
