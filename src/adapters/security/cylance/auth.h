// Cylance's access tokens: a JSON Web Token signed with the application's secret (HS256) is
// exchanged for an access token, itself a token whose `exp` says when it ends. Refreshing
// retries with pauses; after eleven failed attempts in a row authentication has failed for good.
#pragma once

#include <atomic>
#include <string>

#include "base/context.h"
#include "base/expected.h"
#include "net/http_client.h"
#include "support/polling/token_cache.h"
#include "support/utils/logger.h"

namespace vrx_cylance {

struct AuthSettings {
  std::string BaseURL, TenantID, AppID, AppSecret;
};

class Auth {
 public:
  Auth(AuthSettings s, net::HTTPClient& http, utils::Logger log);

  // The access token, refreshed when less than a minute of it is left.
  base::Expected<std::string> Token(const base::Context& ctx);
  // A token the API refused: the next Token refreshes.
  void Refused(const std::string& token) { tokens_.Invalidate(token); }
  // Set once refreshing has failed too often; never cleared.
  bool LimitMet() const { return limitMet_; }

 private:
  base::Expected<polling::MintedToken> refresh(const base::Context& ctx);
  // One refresh failure: reported, then paused after; the count after it.
  int failed(const base::Context& ctx, const base::Error& err, int failures, base::Duration pause);
  base::Expected<std::string> sign(const base::Context& ctx) const;

  AuthSettings s_;
  net::HTTPClient& http_;
  utils::Logger log_;
  std::atomic<bool> limitMet_{false};
  polling::TokenCache tokens_;
};

}  // namespace vrx_cylance
