// How the Mimecast adapter judges a failed request: the failure record made from an answer
// (fatal or not, and the earliest time the server allows another request), read from the
// rate-limit headers and Retry-After.
#pragma once

#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "net/http_headers.h"

namespace vrx_mimecast {

struct RequestFailure : base::ErrorDetail {
  bool Fatal = false;
  std::optional<base::SysTime> RetryAt;
};

// An error whose text is `message`, carrying the record.
base::Error MakeFailure(std::string message, bool fatal,
                        std::optional<base::SysTime> retryAt = std::nullopt);

// "mimecast HTTP status %d (oauth=%v)": fatal for 400 to 499 but 408 and 429.
base::Error HTTPFailure(int status, const net::HeaderList& headers, bool oauth, base::SysTime now);

// The latest time the headers ask for: "X-RateLimit-Reset" milliseconds from now (only when
// rate-limited) and "Retry-After" (an HTTP date, else seconds from now); none when neither
// applies.
std::optional<base::SysTime> RetryDeadline(const net::HeaderList& headers, base::SysTime now,
                                           bool rateLimited);

}  // namespace vrx_mimecast
