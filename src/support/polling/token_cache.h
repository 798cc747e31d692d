// TokenCache: one bearer token shared by an adapter's tasks, minted on demand by the vendor's
// token request. Concurrent callers that find it missing or about to expire cause one request
// between them; a token the vendor refused (a 401) is dropped so that the next caller mints.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/expected.h"

namespace polling {

struct MintedToken {
  std::string Value;
  // As the vendor gave it; none takes the cache's default lifetime.
  std::optional<base::Duration> Lifetime;
};

class TokenCache {
 public:
  using Mint = std::function<base::Expected<MintedToken>(const base::Context& ctx)>;

  // A token is used while now + margin is before its expiry.
  TokenCache(Mint mint, base::Duration margin, base::Duration defaultLifetime, base::Clock& clock)
      : mint_(std::move(mint)), margin_(margin), defaultLifetime_(defaultLifetime), clock_(clock) {}

  // The cached token, or a new one. The lock is held across the mint, so callers that arrive
  // meanwhile wait for its result instead of minting again; a failure is not kept.
  base::Expected<std::string> Get(const base::Context& ctx);

  // Forgets the token when it is still the one given (a later one minted meanwhile stays).
  void Invalidate(std::string_view token);

 private:
  Mint mint_;
  base::Duration margin_;
  base::Duration defaultLifetime_;
  base::Clock& clock_;
  std::mutex mu_;
  std::string token_;
  base::SysTime expiry_{};
};

}  // namespace polling
