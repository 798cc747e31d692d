// TokenCache: one bearer token shared by an adapter's tasks, minted on demand by the vendor's
// token request. Concurrent callers that find it missing or about to expire cause one request
// between them, made without any lock held: the others wait for its outcome (each for as long
// as its own context lets it) and share it. A token the vendor refused (a 401) is dropped so
// that the next caller mints.
#pragma once

#include <condition_variable>
#include <cstdint>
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

  // A token is used while now + margin is before its expiry; time is the callers' contexts'.
  TokenCache(Mint mint, base::Duration margin, base::Duration defaultLifetime)
      : mint_(std::move(mint)), margin_(margin), defaultLifetime_(defaultLifetime) {}

  // The cached token, or a new one. A caller that arrives while a mint is under way waits for
  // it and gets its token or its failure; a failure is not kept. When the minting caller's own
  // context ended its request, a waiter mints in its place.
  base::Expected<std::string> Get(const base::Context& ctx);
  // Get, but with `stale` (a token the vendor refused) taken as no token; unlike Invalidate,
  // the held token stays should the new request fail.
  base::Expected<std::string> Renew(const base::Context& ctx, std::string_view stale);

  // Forgets the token when it is still the one given (a later one minted meanwhile stays).
  void Invalidate(std::string_view token);

 private:
  base::Expected<std::string> get(const base::Context& ctx, std::optional<std::string_view> stale);

  Mint mint_;
  base::Duration margin_;
  base::Duration defaultLifetime_;
  std::mutex mu_;
  std::condition_variable done_;
  std::string token_;
  base::SysTime expiry_{};
  bool minting_ = false;
  uint64_t flights_ = 0;                    // mints finished
  std::optional<base::Error> lastFailure_;  // of the flight that ended last, if it failed
};

}  // namespace polling
