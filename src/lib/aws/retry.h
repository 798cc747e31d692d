// How AWS requests are retried: a bounded number of attempts with jittered exponential
// back-off, never beyond the caller's deadline. Which failures are worth another attempt is
// a replaceable decision; the default retries transport failures, throttling and the
// service's own faults.
#pragma once

#include <chrono>
#include <functional>

#include "base/clock.h"
#include "base/error.h"

namespace aws {

struct RetryPolicy {
  int MaxRetries = 3;  // attempts after the first
  base::Duration BaseDelay = std::chrono::milliseconds(100);
  base::Duration MaxDelay = std::chrono::seconds(20);
  // Null means DefaultShouldRetry.
  std::function<bool(const base::Error&)> ShouldRetry;

  bool Retryable(const base::Error& err) const {
    return ShouldRetry ? ShouldRetry(err) : DefaultShouldRetry(err);
  }
  // The pause before retry number `retry` (0 for the first): uniform in [0, min(MaxDelay,
  // BaseDelay * 2^retry)], so that many clients that failed together do not retry together.
  base::Duration Delay(int retry) const;

  // Transport failures (a reset, a cut or short body, a refused connection), HTTP 429 and 5xx
  // other than 501, and the throttling and transient codes of S3 and SQS. Never a cancelled
  // context, a passed deadline, a certificate failure or a request that cannot be sent.
  static bool DefaultShouldRetry(const base::Error& err);
};

}  // namespace aws
