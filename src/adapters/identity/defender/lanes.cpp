// The collect task: one loop that drives the live, tail and replay lanes over the interval
// engine and one request pacer, and sleeps only when none of them could send anything.
#include <algorithm>
#include <chrono>

#include "adapters/identity/defender/defender_adapter.h"
#include "lib/vrxclient/errors.h"

namespace vrx_defender {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kDay = 86'400'000'000'000;

base::SysTime after(base::SysTime t, base::Duration d) {
  return base::SysTime(base::SatAdd(t.time_since_epoch(), d));
}

}  // namespace

// Decides whether the loop survives an error: true goes on to the next pass, false ends
// collection. Shutdown and a closed client end it without an issue being raised.
bool DefenderAdapter::collectionFailure(const base::Error& err) {
  if (core_->Ctx().Done() || err.Is(vrxclient::ErrClientClosed)) return false;
  if (err.Is(ErrHistoryFull)) {
    core_->Issue("live_history_pressure");
  } else if (err.Is(ErrIntervalUnproven)) {
    core_->Issue("interval_stalled");
  } else if (err.Is(ErrPageInvalid)) {
    core_->Issue("invalid_page");
  } else if (!err.Is(ErrCredentialsRejected)) {
    // Admission failures, rejected candidates and tracker errors were reported where they
    // happened; collection ends.
    return false;
  }
  return true;
}

bool DefenderAdapter::liveLane(int64_t t) {
  Position& p = gen_.Pos;
  // The window must have been over for the settle time. With the defaults, one ending at 12:05:00
  // is first scanned when the source clock reads 12:10:00.
  if (msgraph::SatAdd(t, -rt_.Settle.count()) < p.WindowEnd) return true;
  base::Expected<int64_t> e = scanPages(p.Boundary, p.WindowEnd, Lane::kLive);
  if (!e) return e.error().Is(ErrBudgetYielded) || collectionFailure(e.error());
  // The proven end can fall short of WindowEnd when the interval was split, so complete() gets *e
  // and not the window's end.
  if (!complete(*e, false)) {
    core_->Issue("candidate_rejected");
    return false;
  }
  return true;
}

bool DefenderAdapter::tailLane(int64_t t, base::SysTime& tailNext) {
  Generation& g = gen_;
  // A tail scan that has outlived its target by a poll interval is dropped, so that a fresh one
  // can reach newer alerts. With a target of 13:00:00 and 30 s, that is from 13:00:30 on.
  if (g.TailScan && t >= msgraph::SatAdd(g.TailScan->TargetEnd, pollInterval_.count())) {
    g.TailScan.reset();
  }
  if (!g.TailScan) {
    if (wallNow() < tailNext) return true;
    const int64_t a = msgraph::FloorTick(t);
    // By default this looks back 600 s, the span the live lane has not settled yet, but not below
    // Boundary, as everything before it is proven.
    const int64_t s =
        std::max(msgraph::SatAdd(a, -msgraph::SatAdd(rt_.Window.count(), rt_.Settle.count())),
                 g.Pos.Boundary);
    if (s >= a) return true;
    g.TailScan = newScan(s, a, a);
  }
  // The bounds are read before the scan, which empties the slot once it is proven.
  const int64_t start = g.TailScan->Start;
  const int64_t target = g.TailScan->TargetEnd;
  base::Expected<int64_t> e = scanPages(start, target, Lane::kTail);
  if (!e) return e.error().Is(ErrBudgetYielded) || collectionFailure(e.error());
  if (*e >= target) {
    tailNext = after(wallNow(), pollInterval_);
  } else {
    // Only a first part was proven; the rest up to the same target gets its own scan, and tailNext
    // stays put so it can go on at once.
    g.TailScan = newScan(*e, target, target);
  }
  return true;
}

bool DefenderAdapter::replayStep(base::SysTime& reconcileAt) {
  Position& p = gen_.Pos;
  if (!p.Replay) {
    if (p.Coverage < p.Boundary) {
      p.Replay = p.Coverage;
      p.ReplayEnd = p.Boundary;
      // Boundary stays; the pass starts with an "alerts" candidate and the proof's clean-up.
      if (!complete(p.Boundary, false)) {
        core_->Issue("candidate_rejected");
        return false;
      }
    } else {
      core_->Issue("coverage_limited");
      reconcileAt = after(wallNow(), rt_.ReconcileInterval);
    }
  }
  // Coverage has overtaken the replay, so the skipped part is given up and its earliest time kept.
  // With Replay at 10:00, Coverage at 10:20 and ReplayEnd at 12:00, Unverified becomes 10:00
  // unless already earlier, and the replay resumes at 10:20.
  if (p.Replay && p.Coverage > *p.Replay) {
    core_->Issue("coverage_limited");
    if (!p.Unverified || *p.Unverified > *p.Replay) p.Unverified = *p.Replay;
    p.Replay = p.Coverage;
    if (*p.Replay >= *p.ReplayEnd) {
      p.Replay.reset();
      p.ReplayEnd.reset();
      reconcileAt = after(wallNow(), rt_.ReconcileInterval);
    }
  }
  if (!p.Replay) return true;
  const int64_t from = *p.Replay;
  const int64_t to = std::min(*p.ReplayEnd, msgraph::SatAdd(from, rt_.Window.count()));
  base::Expected<int64_t> e = scanPages(from, to, Lane::kReplay);
  if (!e) return e.error().Is(ErrBudgetYielded) || collectionFailure(e.error());
  if (!complete(*e, true)) {
    core_->Issue("candidate_rejected");
    return false;
  }
  // An empty Replay after complete() means the pass is over. Until then reconcileAt stays in the
  // past, so the loop takes a replay step each time round.
  if (!p.Replay) reconcileAt = after(wallNow(), rt_.ReconcileInterval);
  return true;
}

void DefenderAdapter::collect(const base::Context& ctx) {
  if (!core_->WaitExact(pollInterval_)) return;
  pacer_.emplace(rt_.FailureLimit);
  Pacer& pacer = *pacer_;
  base::SysTime reconcileAt = gen_.Pos.Replay ? wallNow() : after(wallNow(), rt_.ReconcileInterval);
  base::SysTime tailNext{};
  bool tailFirst = true;

  while (!ctx.Done()) {
    const int64_t t = sourceNow();
    Position& p = gen_.Pos;
    // The replay lane re-checks at most the last day, while the live lane keeps up with it.
    const int64_t floor = msgraph::FloorTick(msgraph::SatAdd(t, -kDay));
    // Left alone during a replay, and while the floor has reached Boundary.
    if (!p.Replay && p.Coverage < floor && floor < p.Boundary) p.Coverage = floor;

    const uint64_t requests = pacer.Requests;
    const uint64_t liveRequests = pacer.LiveRequests;
    const bool goOn =
        tailFirst ? tailLane(t, tailNext) && liveLane(t) : liveLane(t) && tailLane(t, tailNext);
    if (!goOn) break;
    if (wallNow() >= reconcileAt && !replayStep(reconcileAt)) break;
    publish();
    // The live and tail lanes share one request slot, and whichever runs first can take it.
    // Swapping after each pass that used it keeps the other from starving.
    if (pacer.LiveRequests != liveRequests) tailFirst = !tailFirst;
    // A request may have opened more work, so the loop sleeps only after a pass that sent none.
    if (pacer.Requests != requests) continue;

    const base::SysTime now = wallNow();
    base::SysTime wake = after(now, pollInterval_);
    // Times already past are ignored, as they would make the wait zero or negative. The sleep is
    // at most one poll interval.
    for (base::SysTime at : {pacer.LiveNext, pacer.ReplayNext, pacer.ThrottledUntil,
                             pacer.LiveRetryAt, pacer.ReplayRetryAt, tailNext, reconcileAt}) {
      if (at > now) wake = std::min(wake, at);
    }
    if (!core_->WaitExact(wake - now)) break;
  }
  // A break above can skip the publish in the loop, so the last state is copied out here.
  publish();
}

}  // namespace vrx_defender
