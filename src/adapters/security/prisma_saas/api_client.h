// The log-events API as the Prisma SaaS readers use it: one client-credentials token shared by
// every reader, one answer of events from the bulk or the single-event endpoint, and the kinds
// of failure the readers act on (retry, fall back to the other endpoint, or stop).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/expected.h"
#include "net/http_client.h"
#include "support/polling/token_cache.h"
#include "support/utils/dict.h"

namespace vrx_prisma_saas {

// An answer with an unwanted status: "unexpected status code %d for %q: %s".
struct HTTPFailure : base::ErrorDetail {
  int Status = 0;
  std::string Path;
  base::Duration RetryAfter{0};
};
// Rejected credentials or rights: another attempt cannot mend it.
struct AuthFailure : base::ErrorDetail {};
// An answer that could not be read: worth another attempt.
struct ParseFailure : base::ErrorDetail {};

struct Events {
  std::vector<utils::Dict> List;
  int64_t Skipped = 0;
  // How an unusual bulk answer was read; empty for the documented shapes.
  std::string Note;
};

// The answer body as events, for a bulk request or a single-event one.
base::Expected<Events> ParseEvents(std::string_view body, bool bulk);

// The wait a "Retry-After" value asks for: seconds (with a fraction) or an HTTP date; 0 for
// none.
base::Duration ParseRetryAfter(std::string_view value, base::SysTime now);

class APIClient {
 public:
  APIClient(std::string baseURL, std::string clientID, std::string clientSecret);

  base::Expected<Events> FetchEvents(const base::Context& ctx, std::string_view path, bool bulk);
  void Close() { http_.CloseIdleConnections(); }

 private:
  struct Answer {
    int Status;
    std::string Body;
    net::HeaderList Headers;
  };
  base::Expected<Answer> send(const base::Context& ctx, const net::HTTPRequest& req,
                              std::string_view path);
  base::Error httpError(const Answer& a, std::string_view path, base::SysTime now) const;
  base::Expected<polling::MintedToken> requestToken(const base::Context& ctx);

  std::string baseURL_, clientID_, clientSecret_;
  net::HTTPClient http_;
  polling::TokenCache tokens_;
};

// Whether a reader should try again after the failure.
bool IsTransientError(const base::Error& err);

}  // namespace vrx_prisma_saas
