#include "support/polling/token_cache.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace polling {

base::Expected<std::string> TokenCache::Get(const base::Context& ctx) {
  return get(ctx, std::nullopt);
}

base::Expected<std::string> TokenCache::Renew(const base::Context& ctx, std::string_view stale) {
  return get(ctx, stale);
}

base::Expected<std::string> TokenCache::get(const base::Context& ctx,
                                            std::optional<std::string_view> stale) {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (!token_.empty() && token_ != stale && ctx.GetClock().Now() + margin_ < expiry_) {
      return token_;
    }
    if (!minting_) break;
    const uint64_t flight = flights_;
    if (!ctx.Wait(done_, lock, [&] { return flights_ != flight; })) return *ctx.Err();
    // A flight that failed for its own caller's context says nothing about this caller's.
    if (flights_ == flight + 1 && lastFailure_) return *lastFailure_;
  }
  minting_ = true;
  lock.unlock();
  base::Expected<MintedToken> minted = mint_(ctx);
  const base::SysTime now = ctx.GetClock().Now();
  lock.lock();
  minting_ = false;
  ++flights_;
  lastFailure_.reset();
  if (minted) {
    token_ = minted->Value;
    // Measured from the answer, so a slow token request shortens the token's life, not extends
    // it. A lifetime beyond ten years is taken as ten years, so the expiry cannot overflow.
    const base::Duration cap = std::chrono::hours(24 * 3650);
    expiry_ = now + std::min(minted->Lifetime.value_or(defaultLifetime_), cap);
  } else if (!ctx.Done()) {
    lastFailure_ = minted.error();
  }
  lock.unlock();
  done_.notify_all();
  if (!minted) return std::move(minted).error();
  return std::move(minted->Value);
}

void TokenCache::Invalidate(std::string_view token) {
  std::lock_guard<std::mutex> lock(mu_);
  if (token_ == token) token_.clear();
}

}  // namespace polling
