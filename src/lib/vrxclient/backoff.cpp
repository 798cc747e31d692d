#include "lib/vrxclient/backoff.h"

#include "base/durations.h"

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

}  // namespace

base::Expected<void> ReconnectBackoff::Wait(const base::Context& ctx,
                                            const std::function<void(const std::string&)>& log) {
  base::Clock& clock = ctx.GetClock();
  if (!until_) {
    const int64_t cur = current_.count();
    const base::Duration delay(cur / 2 + drawUpTo(cur - cur / 2));
    until_ = base::SatAdd(clock.Steady(), delay);
    current_ = std::min(max_, base::SatMul(current_, 2));
    if (log) log("vrx-client retry in " + base::FormatDuration(delay));
  }
  const base::Duration left = *until_ - clock.Steady();
  if (left > base::Duration::zero()) TRY(ctx.Sleep(left));
  if (ctx.Done()) return *ctx.Err();
  until_.reset();
  return {};
}

}  // namespace vrxclient
