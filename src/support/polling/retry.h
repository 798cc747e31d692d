// Retrying vendor requests: which failures are transient, the retry settings several adapters
// share by name, the one retry loop (with its waits on the stop event and the slots that bound
// the calls in flight), a doubling back-off that saturates at its cap, and the failure budget
// that ends a streak of failures.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/expected.h"
#include "support/utils/event.h"

namespace polling {

// 408, 429 and every status of 500 and above.
bool RetryableStatus(int status);

// Marks an error as worth retrying, with the answer's "Retry-After" text (empty when there was
// no answer or no header). The marked error keeps the cause's text and matches whatever the
// cause matches, so a cancellation stays one.
struct RetryMark : base::ErrorDetail {
  std::string RetryAfter;
};
base::Error MarkRetry(base::Error err, std::string retryAfter = {});
// The mark found anywhere along the error's causes, or nullptr.
const RetryMark* FindRetry(const base::Error& err);

// The settings `retry_base_delay`, `max_retry_delay` and `max_retry_attempts` (the first attempt
// included): the wait after the n-th failed attempt is the base doubled n - 1 times, capped.
struct RetrySettings {
  base::Duration BaseDelay = std::chrono::seconds(5);
  base::Duration MaxDelay = std::chrono::seconds(30);
  int MaxAttempts = 3;

  base::Duration DelayAfter(int failedAttempts) const;
};

// Bounds the calls in flight over every task that shares it.
class Slots {
 public:
  explicit Slots(int64_t n) : free_(n) {}
  // False when ctx ends first.
  bool Acquire(const base::Context& ctx);
  void Release();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t free_;
};

// How a call is retried. Only Settings and Transient are needed; the rest is what some vendors
// ask for.
struct RetryLoop {
  RetrySettings Settings;
  // Whether another attempt may mend the failure.
  std::function<bool(const base::Error&)> Transient;
  // Looked at before each attempt, and the waits between attempts end when it is set; either
  // way the call ends with ErrCancelled. Without one, the waits run on the context.
  utils::Event* Stop = nullptr;
  // When given, each attempt holds one of the slots; a context that ends while waiting for
  // one ends the call with ErrCancelled.
  polling::Slots* Slots = nullptr;
  // The wait after the n-th failed attempt (from 1) in place of Settings.DelayAfter, for a vendor
  // whose steps do not double or carry jitter.
  std::function<base::Duration(int failedAttempts)> Delay;
  // The wait that the failure itself asks for (such as its Retry-After); a longer one than the
  // back-off's wins.
  std::function<std::optional<base::Duration>(const base::Error&)> Asked;
  // Heard before each wait, with the failed attempt's number (from 1), the wait and the failure.
  std::function<void(int attempt, base::Duration wait, const base::Error&)> OnRetry;
};

// Whether the error is the last of a call whose every attempt failed transiently.
bool RetriesExhausted(const base::Error& err);

namespace detail {
base::Expected<void> RunRetries(
    const base::Context& ctx, const RetryLoop& loop,
    const std::function<base::Expected<void>(const base::Context&)>& call);
}

// Makes the call until it succeeds, fails with an error that Transient refuses (returned as it
// is), or has failed Settings.MaxAttempts times (at least once; the last error is returned,
// RetriesExhausted). Waits Settings.DelayAfter(n) (or Delay(n)) after the n-th failure.
template <class Call>
auto Retry(const base::Context& ctx, const RetryLoop& loop, Call&& call) -> decltype(call(ctx)) {
  std::optional<decltype(call(ctx))> result;
  base::Expected<void> done =
      detail::RunRetries(ctx, loop, [&](const base::Context& c) -> base::Expected<void> {
        auto got = call(c);
        if (!got) return std::move(got).error();
        result.emplace(std::move(got));
        return {};
      });
  if (!done) return std::move(done).error();
  return std::move(*result);
}

// A back-off that starts at First and doubles up to Cap; Reset starts it over.
class Backoff {
 public:
  Backoff(base::Duration first, base::Duration cap) : first_(first), cap_(cap) {}
  base::Duration Next();
  base::Duration Current() const { return current_; }
  void Reset() { current_ = base::Duration{0}; }

 private:
  base::Duration first_, cap_;
  base::Duration current_{0};
};

// A streak of failures: it begins with its first failure, may last Budget, and ends with a
// success. Adapters that stop once the budget is spent ask Spent; those that keep retrying and
// report a lasting failure once per streak keep that report's fate in Reported.
class FailureStreak {
 public:
  explicit FailureStreak(base::Duration budget) : budget_(budget) {}

  void Fail(const base::Error& err, base::SysTime now);
  void Reset();
  bool Failing() const { return since_.has_value(); }
  // The streak's end; none while no streak runs.
  std::optional<base::SysTime> End() const;
  // d while healthy; otherwise d cut to the time left, and 0 once it is spent.
  base::Duration Cut(base::Duration d, base::SysTime now) const;
  bool Spent(base::SysTime now) const;
  const std::optional<base::Error>& LastFailure() const { return last_; }
  // Whether this streak's lasting failure was reported; a new streak starts unreported.
  bool Reported() const { return reported_; }
  void SetReported(bool reported) { reported_ = reported; }

 private:
  base::Duration budget_;
  std::optional<base::SysTime> since_;
  std::optional<base::Error> last_;
  bool reported_ = false;
};

}  // namespace polling
