// The collect task: the per-stream positions and the three lanes that move them. Every lane
// step reads at most one page, so streams and lanes take turns page by page, and a stream that
// made no request in one cycle goes first in the next.
#include <algorithm>
#include <limits>

#include "adapters/identity/entraid/entraid_adapter.h"

namespace vrx_entraid {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kSecond = 1'000'000'000;
// Must match kSettleGuard in history.cpp, which protects the entries that this span reads again.
constexpr int64_t kSettleSpan = 300 * kSecond;
constexpr int64_t kFloorAge = 72 * 3600 * kSecond;
constexpr int64_t kShallow = 3 * 3600 * kSecond;
// Lanes yield instead of sleeping when the budget refuses them, so a long poll interval must not
// delay their next try.
constexpr base::Duration kMaxPause = 250ms;

}  // namespace

// Without look-back, Coverage equals Boundary and nothing before the start is read. With it, the
// first replay pass runs from the look-back start up to Boundary, while the live lane goes on from
// there.
std::map<std::string, StreamPosition, std::less<>> EntraIDAdapter::initialPosition() const {
  const int64_t start = msgraph::FloorTick(startedAt_ != 0 ? startedAt_ : now());
  int64_t coverage = start;
  if (conf_.Lookback) {
    coverage = msgraph::FloorTick(
        conf_.Lookback->Start(base::SysTime(base::Duration(start))).time_since_epoch().count());
  }
  std::map<std::string, StreamPosition, std::less<>> out;
  for (const StreamRow& s : streams_) {
    StreamPosition p;
    p.Boundary = start;
    p.WindowEnd = msgraph::SatAdd(start, runtime_.Window.count());
    p.Coverage = coverage;
    if (conf_.Lookback) {
      p.Replay = coverage;
      p.ReplayEnd = start;
      p.InitialEnd = start;
      p.InitialCoverage = coverage;
    }
    out.emplace(std::string(s.Name), p);
  }
  return out;
}

void EntraIDAdapter::collect(const base::Context& ctx) {
  Generation& g = generation_;
  g.Position = initialPosition();
  if (conf_.Lookback && conf_.Lookback->Observer) observe({.Starts = streams_.size()});
  if (!core_->WaitExact(pollInterval_)) return;

  GraphRequests budget(runtime_.FailureLimit);
  std::map<std::string, int64_t> settleDue, replayDue;
  std::map<std::string, bool> settlePending;
  // An initial look-back pass is due at once; otherwise the first replay waits one
  // ReconcileInterval.
  for (const StreamRow& s : streams_) {
    const bool passing = g.Position.at(std::string(s.Name)).Replay != 0;
    replayDue[std::string(s.Name)] =
        passing ? now() : msgraph::SatAdd(now(), runtime_.ReconcileInterval.count());
  }
  const size_t n = streams_.size();
  size_t liveStart = 0, replayStart = 0;

  while (!ctx.Done()) {
    const int64_t t = now();
    maintainHistory(false);

    size_t nextLive = liveStart;
    for (size_t i = 0; i < n; ++i) {
      const size_t idx = (liveStart + i) % n;
      const StreamRow& s = streams_[idx];
      StreamPosition& p = pos(s);
      const int64_t floor = msgraph::FloorTick(msgraph::SatAdd(t, -kFloorAge));
      // A running pass holds the floor still until it ends. The floor also stops at Boundary: if
      // the live lane is 80 hours behind, Coverage becomes that Boundary and not 72 hours ago, so
      // unread time is not skipped.
      if (p.Coverage < floor && p.Replay == 0) {
        // Only scans that begin below the new floor go: a settle scan of several pages keeps
        // its link and its back-off while the floor creeps up behind it.
        p.Coverage = std::min(p.Boundary, floor);
        dropScansBelow(s, p.Coverage);
      }
      clampReplay(s);
      const uint64_t issued = budget.Issued;
      auto stepped = liveStep(budget, settleDue, settlePending, s);
      // The next cycle starts after the last stream that spent a request. With three streams, if
      // only stream 0 got through, stream 1 goes first next time; otherwise the shared spacing
      // could favour one stream for good.
      if (budget.Issued != issued) nextLive = (idx + 1) % n;
      if (!stepped && !collectionFailure(stepped.error())) return;
    }

    size_t nextReplay = replayStart;
    for (size_t i = 0; i < n; ++i) {
      const size_t idx = (replayStart + i) % n;
      const StreamRow& s = streams_[idx];
      const std::string name(s.Name);
      StreamPosition& p = pos(s);
      if (t < replayDue[name]) continue;
      if (p.Replay == 0) {
        // Code 1 goes 72 hours back in each pass; the others alternate between 3 and 72 hours
        // through Deep, which complete flips. The floor can shorten either depth.
        const int64_t depth = s.Code == 1 || p.Deep ? kFloorAge : kShallow;
        const int64_t from = std::max(p.Coverage, msgraph::FloorTick(msgraph::SatAdd(t, -depth)));
        if (from >= p.Boundary) {
          replayDue[name] = msgraph::SatAdd(t, runtime_.ReconcileInterval.count());
          continue;
        }
        // The end is fixed at the present Boundary, so the pass is finite although the live lane
        // moves on.
        p.Replay = from;
        p.ReplayEnd = p.Boundary;
        if (!candidate()) issue("candidate_rejected");
      }
      const uint64_t issued = budget.Issued;
      const int64_t from = p.Replay;
      // At 15 minutes a window, a 72-hour pass takes 288 windows. With one page each and 6
      // requests a minute, that is at least 48 minutes.
      const int64_t to =
          std::min(p.ReplayEnd, msgraph::SatAdd(from, runtime_.ReplayWindow.count()));
      auto proven = scanLane(from, to, kReplay, budget, s);
      if (budget.Issued != issued) nextReplay = (idx + 1) % n;
      if (proven) {
        if (!complete(*proven, true, s)) issue("candidate_rejected");
        if (p.Replay == 0) replayDue[name] = msgraph::SatAdd(t, runtime_.ReconcileInterval.count());
      } else if (!collectionFailure(proven.error())) {
        return;
      }
    }

    if (!core_->WaitExact(std::min(pollInterval_, kMaxPause))) return;
    liveStart = nextLive;
    replayStart = nextReplay;
  }
}

// Gives the stream one lane step. The second attempt runs only if the first lane yielded without
// spending a request, so a settle scan in back-off does not hold up the live lane, or the reverse.
base::Expected<void> EntraIDAdapter::liveStep(GraphRequests& budget,
                                              std::map<std::string, int64_t>& settleDue,
                                              std::map<std::string, bool>& settlePending,
                                              const StreamRow& s) {
  Generation& g = generation_;
  const std::string name(s.Name);
  const StreamPosition& p = pos(s);
  const int64_t t = now();
  auto scanIt = g.Scans.find(name + "/" + std::string(kSettle));
  std::shared_ptr<GraphScan> settling = scanIt == g.Scans.end() ? nullptr : scanIt->second;
  auto dueIt = settleDue.find(name);
  const bool due = settling || dueIt == settleDue.end() || t >= dueIt->second;
  // With Boundary at 12:00 this is 11:55, or 11:57 if the floor has risen to there. Right after a
  // start without look-back it equals Boundary, and there is nothing to settle.
  const int64_t settleStart = std::max(msgraph::SatAdd(p.Boundary, -kSettleSpan), p.Coverage);
  const bool settleWork = due && (settling || p.Boundary > settleStart);
  const bool liveReady = t >= p.WindowEnd;
  // A spent live request sets the pending flag and a spent settle request clears it, so the two
  // lanes alternate while the live lane is catching up.
  bool settleFirst = settleWork && (settlePending[name] || !liveReady);

  for (int attempt = 0; attempt < 2; ++attempt, settleFirst = !settleFirst) {
    const uint64_t issued = budget.Issued;
    base::Expected<void> result;
    if (settleFirst) {
      if (!settleWork) return {};
      // Bounds copied before the scan: upkeep may replace or drop the scan meanwhile.
      const int64_t from = settling ? settling->Start : settleStart;
      const int64_t to = settling ? settling->TargetEnd : p.Boundary;
      auto proven = scanLane(from, to, kSettle, budget, s);
      if (budget.Issued != issued) settlePending[name] = false;
      if (proven) {
        settleDue[name] = msgraph::SatAdd(t, pollInterval_.count());
        // Settling moves no position, but it may have shipped late items whose dependency the next
        // candidate has to carry.
        return candidate();
      }
      result = proven.error();
    } else {
      if (!liveReady) return {};
      auto proven = scanLane(p.Boundary, p.WindowEnd, kLive, budget, s);
      if (budget.Issued != issued) settlePending[name] = true;
      if (proven) return complete(*proven, false, s);
      result = proven.error();
    }
    if (!result.error().Is(ErrBudgetYielded) || budget.Issued != issued) return result;
  }
  return base::Error(ErrBudgetYielded);
}

// Lifts a replay cursor that fell below the floor. With Replay 08:00, ReplayEnd 12:00 and Coverage
// 09:00, the cursor becomes 09:00 and Unverified 08:00; at Coverage 12:00 the pass ends. The scan
// goes too, as it begins at the old cursor.
void EntraIDAdapter::clampReplay(const StreamRow& s) {
  StreamPosition& p = pos(s);
  if (p.Replay == 0 || p.Replay >= p.Coverage) return;
  issue("coverage_limited");
  if (p.Unverified == 0 || p.Unverified > p.Replay) p.Unverified = p.Replay;
  p.Replay = p.Coverage;
  generation_.Scans.erase(std::string(s.Name) + "/" + std::string(kReplay));
  if (p.Replay >= p.ReplayEnd) p.Replay = p.ReplayEnd = 0;
  if (!candidate()) issue("candidate_rejected");
}

base::Expected<void> EntraIDAdapter::complete(int64_t end, bool replay, const StreamRow& s) {
  // The position is read now, not before the scan: upkeep may have raised the floor or ended
  // the pass meanwhile, and writing an older copy back would undo that.
  StreamPosition& p = pos(s);
  if (replay) {
    if (conf_.Lookback && p.InitialEnd != 0 && end >= p.InitialEnd) {
      // The first pass counts as completed only if no instant was given up and the floor has not
      // risen since the start.
      if (p.Unverified == 0 && p.InitialCoverage >= p.Coverage) observe({.Completed = 1});
      p.InitialEnd = 0;
    }
    // Zero means that upkeep ended the pass during the scan; it must not be revived here.
    if (p.Replay != 0) {
      p.Replay = std::max(p.Replay, end);
      if (p.Replay >= p.ReplayEnd) {
        p.Replay = p.ReplayEnd = 0;
        if (s.Code != 1) p.Deep = !p.Deep;
      }
    }
  } else {
    // After a split, end may lie inside the window. For 12:00:00 to 12:00:30 proven up to
    // 12:00:15, Boundary becomes 12:00:15 and WindowEnd stays, so the next scan reads the rest;
    // only then does the window advance to 12:01:00.
    p.Boundary = end;
    if (end >= p.WindowEnd) p.WindowEnd = msgraph::SatAdd(end, runtime_.Window.count());
  }
  return candidate();
}

}  // namespace vrx_entraid
