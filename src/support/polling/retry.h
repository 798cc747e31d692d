// Retrying vendor requests: which failures are transient, the retry settings several adapters
// share by name, a doubling back-off that saturates at its cap, the failure budget that ends a
// streak of failures, and the service's "Retry-After".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/expected.h"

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

// Runs attempt until it succeeds, fails with an error that `transient` refuses, or has failed
// MaxAttempts times; waits DelayAfter(n) between attempts under ctx. The last error is returned;
// a cancellation during a wait returns the context's error.
base::Expected<void> Retry(const base::Context& ctx, const RetrySettings& settings,
                           const std::function<bool(const base::Error&)>& transient,
                           const std::function<base::Expected<void>(int attempt)>& attempt);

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

// A streak of failures may last Budget; it begins with its first failure and ends with a
// success.
class FailureBudget {
 public:
  explicit FailureBudget(base::Duration budget) : budget_(budget) {}

  void Fail(const base::Error& err, base::SysTime now);
  void Reset();
  bool Failing() const { return since_.has_value(); }
  // The streak's end; none while no streak runs.
  std::optional<base::SysTime> End() const;
  // d while healthy; otherwise d cut to the time left, and 0 once it is spent.
  base::Duration Cut(base::Duration d, base::SysTime now) const;
  bool Spent(base::SysTime now) const;
  const std::optional<base::Error>& LastFailure() const { return last_; }

 private:
  base::Duration budget_;
  std::optional<base::SysTime> since_;
  std::optional<base::Error> last_;
};

}  // namespace polling
