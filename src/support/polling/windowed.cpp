#include "support/polling/windowed.h"

#include <memory>

#include "base/durations.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "lib/vrxclient/errors.h"
#include "support/polling/records.h"
#include "support/polling/shipper.h"
#include "support/utils/retry_after.h"

namespace polling {

PollState::Window PollState::WindowAt(base::SysTime now) const {
  Window w{completeEnd_ - kWindowOverlap, now, false};
  if (w.Start < now - kCatchUpFloor) {
    w.Start = now - kCatchUpFloor;
    w.Floored = true;
  }
  return w;
}

std::pair<base::Duration, bool> PollState::RetryDelay(const std::optional<base::Error>& err,
                                                      base::SysTime now) {
  if (!err) return {base::Duration{0}, false};
  const RetryMark* mark = FindRetry(*err);
  if (!mark) return {base::Duration{0}, false};
  budget_.Fail(*err, now);
  base::Duration delay = backoff_.Next();
  if (std::optional<base::Duration> asked = utils::ParseRetryAfter(mark->RetryAfter, now)) {
    delay = std::max(delay, *asked);
  }
  return {delay, true};
}

std::optional<base::Error> PollState::FailureError(base::SysTime now) const {
  if (!budget_.Spent(now)) return std::nullopt;
  return base::Wrapf(*budget_.LastFailure(),
                     "poll failed continuously for at least 30 minutes: {}");
}

base::Duration PollState::ShipTimeout(base::Duration d, base::SysTime now) const {
  base::Duration t = BudgetDelay(d, now);
  return t <= base::Duration{0} ? base::Duration{1} : t;
}

base::Context PollState::RequestContext(const base::Context& parent, base::SysTime now) const {
  if (!budget_.Failing()) return parent;
  return parent.WithTimeout(BudgetDelay(kFailureBudget, now));
}

void PollState::Complete(base::SysTime end) {
  completeEnd_ = end;
  backoff_.Reset();
  budget_.Reset();
}

base::Error StopRequested() { return base::Error(base::ErrCancelled); }

std::optional<base::Error> BeforePage(const utils::Event& stop, const base::Context& ctx) {
  if (stop.IsSet()) return StopRequested();
  if (std::optional<base::Error> err = ctx.Err()) return MarkRetry(std::move(*err));
  return std::nullopt;
}

namespace {

// One cycle; the next wait, or none when the task must end.
std::optional<base::Duration> Cycle(Runtime& rt, const WindowedPoll& poll,
                                    const WindowRequest& request, std::optional<PollState>& state) {
  base::Clock& clock = rt.GetClock();
  base::SysTime now = clock.Now();
  if (!state) state.emplace(now);
  auto fatal = [&](const base::Error& err) -> std::optional<base::Duration> {
    rt.Stop().Set();
    rt.Log().Error(err);
    return std::nullopt;
  };
  if (std::optional<base::Error> spent = state->FailureError(now)) return fatal(*spent);

  PollState::Window w = state->WindowAt(now);
  if (w.Floored) rt.Log().Warn("poll catch-up exceeded 24 hours; older unread records may be lost");
  WindowResult result = request(state->RequestContext(rt.Ctx(), now), w.Start, w.End);
  // The streak starts or grows before shipping, so slow shipping cannot hide a failure.
  auto [delay, retryable] = state->RetryDelay(result.Err, clock.Now());

  utils::ShipRule rule = PollingRule();
  rule.Report = false;
  Shipper shipper = rt.MakeShipper(
      std::move(rule), [&](base::Duration d) { return state->ShipTimeout(d, clock.Now()); });
  for (utils::Dict& record : result.Records) {
    base::Expected<void> shipped = shipper.ShipJSON(std::move(record));
    if (shipped) continue;
    if (!shipped.error().Is(vrxclient::ErrClientClosed)) {
      std::optional<base::Error> spent = state->FailureError(clock.Now());
      rt.Log().Error(spent ? *spent : base::Wrapf(shipped.error(), "Ship(): {}"));
    }
    return std::nullopt;  // the shipper has set the stop event
  }

  if (result.Err && rt.Stop().IsSet() && result.Err->Is(base::ErrorKind::kCancelled)) {
    return std::nullopt;
  }
  now = clock.Now();
  if (std::optional<base::Error> spent = state->FailureError(now)) return fatal(*spent);
  if (result.Err && !retryable) return fatal(*result.Err);
  if (result.Err) {
    base::Duration wait = state->BudgetDelay(delay, now);
    rt.Log().Warn("poll failed; backing off for up to " + base::FormatDuration(wait) + ": " +
                  result.Err->Text());
    return wait;
  }
  state->Complete(w.End);
  return poll.Interval;
}

}  // namespace

void FetchEvents(Runtime& rt, const WindowedPoll& poll, const WindowRequest& request) {
  std::optional<PollState> state;
  rt.RunPolls(PollLoop{poll.Interval, "fetching of " + poll.Label + " events exiting"},
              [&] { return Cycle(rt, poll, request, state); });
}

void StartFetching(Runtime& rt, WindowedPoll poll, WindowRequest request) {
  if (poll.Interval <= base::Duration{0}) poll.Interval = WindowedPoll{}.Interval;
  rt.Start({[&rt, poll = std::move(poll), request = std::move(request)] {
    FetchEvents(rt, poll, request);
  }});
}

void KeepNew(Runtime& rt, IdMap& seen, std::string id, utils::Dict rec, std::string_view timeMember,
             base::Expected<base::SysTime> (*parseTime)(std::string_view),
             std::vector<utils::Dict>& out) {
  if (id.empty()) id = ContentHash(rec.ToValue());
  if (seen.Contains(id)) return;
  base::SysTime at = rt.GetClock().Now();
  const std::string when = rec.GetString(timeMember).first;
  base::Expected<base::SysTime> parsed = parseTime(when);
  if (parsed) {
    at = *parsed;
  } else {
    rt.Log().Warn("unparseable " + std::string(timeMember) + " " + base::Quote(when) + ": " +
                  parsed.error().Text());
  }
  seen.Add(std::move(id), base::UnixSeconds(at));
  out.push_back(std::move(rec));
}

}  // namespace polling
