/*
 * Answers the two questions of a retry loop: is this error worth another attempt, and how long to
 * wait before it. Neither function keeps state, so the loop that uses them counts the attempts and
 * watches the deadline itself, as S3Client::GetBucketRegion does.
 */
#include "lib/aws/retry.h"

#include <algorithm>
#include <string_view>

#include "base/hash.h"
#include "lib/aws/errors.h"

namespace aws {

base::Duration RetryPolicy::Delay(int retry) const {
  base::Duration cap = BaseDelay;
  // Doubling stops once the cap reaches MaxDelay, so a large retry number costs few rounds. With
  // the defaults retry 3 has a cap of 800 ms, and retry 8 reaches 25.6 s, which is then cut to 20
  // s.
  for (int i = 0; i < retry && cap < MaxDelay; i++) cap = base::SatMul(cap, 2);
  cap = std::min(cap, MaxDelay);
  if (cap <= base::Duration(0)) return base::Duration(0);
  // The + 1 makes the cap itself a possible result.
  return base::Duration(
      static_cast<int64_t>(base::FastRandomBelow(static_cast<uint64_t>(cap.count()) + 1)));
}

bool RetryPolicy::DefaultShouldRetry(const base::Error& err) {
  if (err.Is(base::ErrorKind::kCancelled) || err.Is(base::ErrorKind::kTimeout) ||
      err.Is(base::ErrorKind::kCertificate) || err.Is(base::ErrorKind::kInvalid)) {
    return false;
  }
  const ServiceError* se = AsServiceError(err);
  // A status without a ServiceError is not retried.
  if (se == nullptr) return err.Status() == 0;  // no answer at all: the transport failed
  static constexpr std::string_view kCodes[] = {"Throttling",
                                                "ThrottlingException",
                                                "ThrottledException",
                                                "RequestThrottled",
                                                "SlowDown",
                                                "RequestLimitExceeded",
                                                "RequestTimeout",
                                                "RequestTimeoutException",
                                                "InternalError",
                                                "ServiceUnavailable",
                                                "InternalFailure",
                                                "TooManyRequestsException",
                                                "RequestThrottledException",
                                                "PriorRequestNotComplete"};
  for (std::string_view c : kCodes) {
    if (se->Code == c) return true;
  }
  // Reached only when the code is not listed, so "SlowDown" is retried whatever its status.
  return se->Status == 429 || (se->Status >= 500 && se->Status != 501);
}

}  // namespace aws
