// The Microsoft identity platform's client-credentials grant as the adapters for Microsoft
// services send their API requests through it: one cached token for all of an adapter's tasks,
// fetched by one request at a time that a waiting request can abandon, paced by the token
// endpoint's Retry-After, and, for the GCC cloud, a one-time fallback to the commercial audience
// when the GCC cloud refuses its token before any success. The client secret is posted only to
// the token endpoint (redirects are returned, never followed) and never appears in an error.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/expected.h"
#include "net/http_client.h"
#include "net/oauth.h"

namespace mscloud {

// Attached to a failed token request: whether asking again may help, and after how long the
// token endpoint asked to be left alone.
struct TokenFailure : base::ErrorDetail {
  bool Transient = false;
  base::Duration RetryAfter{0};
};

class ClientCredentialsTransport {
 public:
  enum GCCState : uint32_t { kGCCUnused = 0, kGCCTrying = 1, kGCCProven = 2, kGCCFellBack = 3 };

  // With gcc, tokens are first asked for creds' own audience, and requests to https://gccHost
  // that are refused (401, 403) before any succeeded turn to commercialAudience once, after
  // which onFallBack runs (the adapter says so in its own words).
  ClientCredentialsTransport(net::ClientCredentials creds, std::string commercialAudience,
                             std::string gccHost, bool gcc, base::Duration maxRetryAfter,
                             std::function<void()> onFallBack);

  // Sends the request with the token through `api`. A failed token request is an error with a
  // TokenFailure.
  base::Expected<net::HTTPResponse> RoundTrip(const base::Context& ctx, net::HTTPClient& api,
                                              const net::HTTPRequest& req,
                                              const net::BodyOptions& body = {});
  void CloseIdleConnections() { tokenClient_.CloseIdleConnections(); }
  uint32_t GCCState() const { return gccAudience_.load(); }
  // What an answer may echo and a report must not show: the client secret and the tokens
  // handed out so far (the one in use and the one before it, which a request may still carry).
  std::vector<std::string> Secrets() const;

 private:
  struct token {
    std::optional<std::string> value;
    bool onGCC = false;
  };
  base::Expected<token> tokenFor(const base::Context& ctx, bool failed);
  base::Expected<token> tokenForLocked(const base::Context& ctx, bool failed, bool& fellBack);
  base::Expected<net::OAuthToken> requestToken(const base::Context& ctx);
  bool tryCommercialResource();

  net::ClientCredentials creds_;
  const std::string commercialAudience_;
  const std::string gccHost_;
  const base::Duration maxRetryAfter_;
  std::function<void()> onFallBack_;
  net::HTTPClient tokenClient_;  // returns redirects, so the secret is never posted elsewhere

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;  // taken for the token check and for a whole token request, not locked
  std::optional<net::OAuthToken> token_;
  base::SysTime notBefore_{};  // the token endpoint asked for a pause until then
  std::optional<std::pair<std::string, int>> lastFailure_;  // status line and code, >= 400
  std::atomic<uint32_t> gccAudience_{kGCCUnused};
  std::string issued_[2];  // under mu_: the latest token handed out, then the one before
};

}  // namespace mscloud
