// The Events API v3 poller: OAuth client-credentials tokens, audit-event queries from a
// checkpoint less a look-back, de-duplication by event key across the overlap, the server's
// rate-limit pauses, and failure texts that carry no secret and no response body beyond a
// known error code.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "adapters/security/onepassword/onepassword.h"
#include "base/clock.h"
#include "base/error.h"
#include "net/http_client.h"
#include "support/polling/runtime.h"
#include "support/polling/token_cache.h"

namespace vrx_onepassword {

struct V3Timings {
  base::Duration Lookback = std::chrono::seconds(60);
  base::Duration PageDelay = std::chrono::milliseconds(250);
  base::Duration TokenRefreshMargin = std::chrono::seconds(60);
  base::Duration DefaultRetryAfter = std::chrono::seconds(30);
  base::Duration MaxRetryAfter = std::chrono::hours(1);
  size_t MaxSeenIDs = 200'000;
  size_t MaxUndated = 10'000;
};

// The error of a body beyond its limit.
inline constexpr base::ErrorId ErrResponseBodyTooLarge{"response body too large"};

// A short text for a failed exchange that quotes nothing of it.
std::string TransportError(const base::Error& err);
// "(empty body)", the member's value when it is a known error code, else the body's size.
std::string DescribeErrorCode(std::string_view body, std::string_view member);

// Keys in insertion order with a capacity; adding beyond it forgets the oldest.
class IDFIFO {
 public:
  bool Has(const std::string& key) const { return ids_.contains(key); }
  // True when the oldest key was forgotten to make room.
  bool Add(const std::string& key, size_t capacity);

 private:
  std::unordered_set<std::string> ids_;
  std::deque<std::string> order_;
};

class V3Poller {
 public:
  // The checkpoint and the floor are the present on the runtime's clock.
  V3Poller(const OnePasswordConfig& conf, std::string baseURL, net::HTTPClient& http,
           polling::Runtime& rt, V3Timings timings = {});

  // One query from the checkpoint; false when the task must end.
  bool PollOnce();

 private:
  struct Page {
    std::vector<std::string> Results;  // each event's JSON text as the page holds it
    std::string NextPageToken;
  };
  struct Body {
    int Status = 0;  // 0: no answer
    net::HeaderList Headers;
    std::string Bytes;
    std::optional<base::Error> ReadError;
    std::string StatusText;
  };

  std::optional<Page> fetchPage(const net::Values& params);
  base::Expected<polling::MintedToken> mintToken(const base::Context& ctx);
  Body exchange(const net::HTTPRequest& req, size_t limit);
  base::Duration retryAfter(const net::HeaderList& headers) const;
  bool ship(base::Object event);
  bool ended() const;
  bool wait(base::Duration d);  // true when the poller was stopped first

  void warn(const std::string& text) const;
  void fail(const base::Error& err) const;
  std::string redact(std::string text) const;

  const OnePasswordConfig& conf_;
  std::string base_;
  net::HTTPClient& http_;
  polling::Runtime& rt_;
  V3Timings t_;
  polling::TokenCache tokens_;
  std::string token_;                 // the last one minted, for redaction
  std::deque<std::string> issued_;    // the last four minted, for redaction
  base::SysTime floor_, checkpoint_;  // no query starts before floor_
  std::unordered_map<std::string, base::SysTime> seen_;
  IDFIFO undated_;
};

}  // namespace vrx_onepassword
