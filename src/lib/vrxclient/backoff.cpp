#include "lib/vrxclient/backoff.h"

#include "base/durations.h"
#include "base/hash.h"
#include "lib/vrxclient/wake.h"

namespace vrxclient {

base::Expected<void> ReconnectBackoff::Wait(const base::Context& ctx,
                                            const std::function<void(const std::string&)>& log) {
  base::Clock& clock = ctx.GetClock();
  if (!until_) {
    const int64_t cur = current_.count();
    const base::Duration delay(cur / 2 + static_cast<int64_t>(base::FastRandomBelow(
                                             static_cast<uint64_t>(cur - cur / 2) + 1)));
    until_ = base::SatAdd(clock.Steady(), delay);
    current_ = std::min(max_, base::SatMul(current_, 2));
    if (log) log("vrx-client retry in " + base::FormatDuration(delay));
  }
  // Waits on a wake of its own that the context's end fires, so an already ended context
  // returns at once.
  auto wake = std::make_shared<Wake>();
  {
    auto sub = ctx.OnDone([wake] { wake->Fire(); });
    wake->WaitUntil(clock, *until_);
  }
  if (ctx.Done()) return *ctx.Err();
  until_.reset();
  return {};
}

}  // namespace vrxclient
