/*
 * Decides whether and when a failed call is made again. Errors carry the verdict as details on a
 * wrapper that repeats their text: MarkRetry attaches one that FindRetry looks up, and RunRetries
 * attaches another when its attempts run out. RunRetries takes its slots, waits and stop event
 * from the RetryLoop. Backoff and FailureStreak hold plain state without a lock, so tasks that
 * share one must serialize their calls.
 */
#include "support/polling/retry.h"

#include <algorithm>
#include <memory>
#include <utility>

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
  // With the defaults of 5 and 30 seconds the waits are 5, 10, 20 and then 30: the fourth reaches
  // 40 here and the return cuts it.
  for (int k = 1; k < failedAttempts && d < MaxDelay; ++k) d = base::SatMul(d, 2);
  return std::min(d, MaxDelay);
}

bool Slots::Acquire(const base::Context& ctx) {
  std::unique_lock<std::mutex> lock(mu_);
  // The wait lets go of the lock for a moment before it returns, so a slot it saw free may be
  // taken meanwhile: look again with the lock held.
  while (free_ <= 0) {
    if (!ctx.Wait(cv_, lock, [this] { return free_ > 0; })) return false;
  }
  --free_;
  return true;
}

void Slots::Release() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++free_;
  }
  cv_.notify_one();
}

namespace {

struct ExhaustedMark : base::ErrorDetail {};

base::Error exhausted(base::Error err) {
  std::string text = err.Text();
  return base::Wrap(std::move(err), std::move(text)).WithDetail(std::make_shared<ExhaustedMark>());
}

}  // namespace

bool RetriesExhausted(const base::Error& err) { return err.As<ExhaustedMark>() != nullptr; }

namespace detail {

base::Expected<void> RunRetries(
    const base::Context& ctx, const RetryLoop& loop,
    const std::function<base::Expected<void>(const base::Context&)>& call) {
  const int attempts = std::max(loop.Settings.MaxAttempts, 1);
  for (int n = 1;; ++n) {
    if (loop.Stop && loop.Stop->IsSet()) return base::Error(base::ErrCancelled);
    if (loop.Slots && !loop.Slots->Acquire(ctx)) return base::Error(base::ErrCancelled);
    base::Expected<void> r = call(ctx);
    // Given back before the wait, so a call that is backing off does not keep a slot from others.
    if (loop.Slots) loop.Slots->Release();
    if (r) return {};
    base::Error err = std::move(r).error();
    if (!loop.Transient || !loop.Transient(err)) return err;
    // A failure that Transient refuses has returned above, so it goes back without this mark even
    // on the last attempt. Three attempts mean two waits, with none after the third.
    if (n >= attempts) return exhausted(std::move(err));
    base::Duration wait = loop.Delay ? loop.Delay(n) : loop.Settings.DelayAfter(n);
    if (loop.Asked) {
      // MaxDelay does not bound this: if the failure asks for 60 seconds and the back-off is 30,
      // the loop waits 60.
      if (std::optional<base::Duration> asked = loop.Asked(err)) wait = std::max(wait, *asked);
    }
    if (loop.OnRetry) loop.OnRetry(n, wait, err);
    if (loop.Stop) {
      if (loop.Stop->WaitFor(wait)) return base::Error(base::ErrCancelled);
    } else {
      TRY(ctx.Sleep(wait));
    }
  }
}

}  // namespace detail

base::Duration Backoff::Next() {
  // Zero stands for a fresh start. With a first wait of 1 second and a cap of 5, successive calls
  // give 1, 2, 4, 5, 5.
  current_ = current_ == base::Duration{0} ? first_ : std::min(base::SatMul(current_, 2), cap_);
  return current_;
}

void FailureStreak::Fail(const base::Error& err, base::SysTime now) {
  // Later failures leave the start alone, so they do not extend the budget.
  if (!since_) since_ = now;
  last_ = err;
}

void FailureStreak::Reset() {
  since_.reset();
  last_.reset();
  reported_ = false;
}

std::optional<base::SysTime> FailureStreak::End() const {
  if (!since_) return std::nullopt;
  return *since_ + budget_;
}

base::Duration FailureStreak::Cut(base::Duration d, base::SysTime now) const {
  if (!since_) return d;
  base::SysTime end = *since_ + budget_;
  // With a budget of 60 seconds, a 30-second wait asked for 50 seconds into the streak is cut to
  // 10. At exactly 60 it is 0, the same instant at which Spent turns true.
  if (end <= now) return base::Duration{0};
  return std::min(d, end - now);
}

bool FailureStreak::Spent(base::SysTime now) const { return since_ && now >= *since_ + budget_; }

}  // namespace polling
