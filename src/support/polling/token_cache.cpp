#include "support/polling/token_cache.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace polling {

base::Expected<std::string> TokenCache::Get(const base::Context& ctx) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!token_.empty() && clock_.Now() + margin_ < expiry_) return token_;
  TRY_ASSIGN(MintedToken minted, mint_(ctx));
  token_ = std::move(minted.Value);
  // Measured from the answer, so a slow token request shortens the token's life, not extends it.
  // A lifetime beyond ten years is taken as ten years, so the expiry cannot overflow.
  const base::Duration cap = std::chrono::hours(24 * 3650);
  base::Duration life = std::min(minted.Lifetime.value_or(defaultLifetime_), cap);
  expiry_ = clock_.Now() + life;
  return token_;
}

void TokenCache::Invalidate(std::string_view token) {
  std::lock_guard<std::mutex> lock(mu_);
  if (token_ == token) token_.clear();
}

}  // namespace polling
