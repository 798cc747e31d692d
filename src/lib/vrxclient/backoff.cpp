#include "lib/vrxclient/backoff.h"

#include <fmt/format.h>

#include <mutex>
#include <random>

namespace vrxclient {
namespace {

int64_t drawUpTo(int64_t n) {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lk(mu);
  return std::uniform_int_distribution<int64_t>(0, n)(rng);
}

// "1.5" from 1500 with 3 digits of fraction: trailing zeros and a bare point dropped.
std::string decimal(int64_t v, int64_t unit) {
  std::string s = std::to_string(v / unit);
  int64_t frac = v % unit;
  if (frac == 0) return s;
  std::string digits = std::to_string(unit + frac).substr(1);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return s + "." + digits;
}

}  // namespace

std::string FormatDuration(base::Duration d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign;
  uint64_t u = ns < 0 ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  if (ns < 0) sign = "-";
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + decimal(static_cast<int64_t>(u), 1000) + "\u00b5s";
  if (u < 1000000000) return sign + decimal(static_cast<int64_t>(u), 1000000) + "ms";
  const uint64_t hours = u / 3600000000000ULL;
  u %= 3600000000000ULL;
  const uint64_t minutes = u / 60000000000ULL;
  u %= 60000000000ULL;
  std::string out = sign;
  if (hours > 0) out += std::to_string(hours) + "h";
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  return out + decimal(static_cast<int64_t>(u), 1000000000) + "s";
}

base::Expected<void> ReconnectBackoff::Wait(const base::Context& ctx,
                                            const std::function<void(const std::string&)>& log) {
  base::Clock& clock = ctx.GetClock();
  if (!until_) {
    const int64_t cur = current_.count();
    const base::Duration delay(cur / 2 + drawUpTo(cur - cur / 2));
    until_ = base::SatAdd(clock.Steady(), delay);
    current_ = std::min(max_, base::SatMul(current_, 2));
    if (log) log("vrx-client retry in " + FormatDuration(delay));
  }
  const base::Duration left = *until_ - clock.Steady();
  if (left > base::Duration::zero()) TRY(ctx.Sleep(left));
  if (ctx.Done()) return *ctx.Err();
  until_.reset();
  return {};
}

}  // namespace vrxclient
