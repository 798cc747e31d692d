#include "support/utils/ship_rule.h"

#include <algorithm>
#include <utility>

#include "base/durations.h"
#include "lib/vrxclient/errors.h"
#include "support/utils/logger.h"

namespace utils {

base::Duration WriteTimeout(uint64_t seconds, base::Duration unset) {
  if (seconds == 0) return unset;
  return base::Seconds(seconds);
}

namespace {

bool full(const base::Expected<void>& r) { return !r && r.error().Is(vrxclient::ErrBufferFull); }

void fallingBehind(const ShipRule& rule, const ShipScope& scope) {
  if (scope.FallingBehind) {
    scope.FallingBehind();
    return;
  }
  const std::string text = rule.Prefix + "stream falling behind";
  if (rule.WarnAsDebug) {
    Logger(scope.Log).Debug(text);
  } else {
    Logger(scope.Log).Warn(text);
  }
}

// The steps after the first "buffer full", which comes in as `shipped`. `ended` tells that
// the context ended them.
base::Expected<void> steps(const ShipRule& rule, const ShipScope& scope, const ShipAttempt& attempt,
                           base::Expected<void> shipped, base::Instant start, bool& ended) {
  const base::Context background;
  const base::Context& ctx = scope.Ctx ? *scope.Ctx : background;
  base::Clock& clock = ctx.GetClock();
  const base::Instant deadline = rule.Limit ? base::SatAdd(start, *rule.Limit) : base::kForever;
  bool warned = false;
  auto warn = [&] {
    if (scope.FallingBehind) {
      scope.FallingBehind();
    } else if (!warned && rule.WarnAfter && clock.Steady() - start >= *rule.WarnAfter) {
      warned = true;
      fallingBehind(rule, scope);
    }
  };
  warn();
  if (!rule.Repeat) return attempt(rule.Then);
  // The pause comes before each step, measured from the start of the attempt before it, so
  // the first step too waits out the slice that the first attempt was given.
  base::Instant last = start;
  base::Duration lastTimeout = rule.First;
  while (full(shipped)) {
    const base::Duration pause =
        rule.Pause ? *rule.Pause
                   : std::max(base::Duration(0), base::SatAdd(last, lastTimeout) - clock.Steady());
    if (pause > base::Duration(0)) (void)ctx.Sleep(pause);
    if (scope.Stop && scope.Stop->IsSet()) break;
    if (ctx.Done()) break;
    const base::Instant at = clock.Steady();
    if (at >= deadline) break;
    base::Duration timeout = rule.Then;
    if (rule.Limit) {
      const base::Duration left = deadline - at;
      timeout = timeout == base::Duration(0) ? left : std::min(timeout, left);
    }
    shipped = attempt(timeout);
    if (!full(shipped)) return shipped;
    warn();
    last = at;
    lastTimeout = timeout;
  }
  if (std::optional<base::Error> err = ctx.Err(); err && full(shipped)) {
    ended = true;
    return *err;
  }
  return shipped;
}

}  // namespace

base::Expected<void> ShipByRule(const ShipRule& rule, const ShipScope& scope,
                                const ShipAttempt& attempt) {
  base::Clock& clock = scope.Ctx ? scope.Ctx->GetClock() : base::Clock::Real();
  const base::Instant start = clock.Steady();
  base::Expected<void> shipped = attempt(rule.First);
  bool ended = false;
  if (full(shipped)) shipped = steps(rule, scope, attempt, std::move(shipped), start, ended);
  if (shipped) return {};
  base::Error err = std::move(shipped).error();
  // An ending collection is no failure of shipping, and a closing client none worth a report.
  if (ended) return err;
  if (rule.Report && !err.Is(vrxclient::ErrClientClosed))
    Logger(scope.Log).Error(base::Wrap(err, rule.Prefix + "Ship(): " + err.Text()));
  if (rule.StopOnFailure && scope.Stop) scope.Stop->Set();
  return err;
}

}  // namespace utils
