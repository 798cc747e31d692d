// The interval engine: paging through one interval, shipping what is not known yet, deciding
// whether the interval is proven, splitting one that is not, and keeping the live history
// within its capacity without losing the ability to tell an alert already shipped.
#include <algorithm>
#include <chrono>

#include "adapters/identity/defender/defender_adapter.h"
#include "base/timefmt.h"
#include "lib/vrxclient/errors.h"

namespace vrx_defender {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kDay = 86'400'000'000'000;

void raise(std::optional<int64_t>& mark, int64_t v) {
  if (!mark || *mark < v) mark = v;
}
void lower(std::optional<int64_t>& mark, int64_t v) {
  if (!mark || *mark > v) mark = v;
}

std::string linkDigest(const std::string& link) {
  return std::string(base::DigestBytes(base::Sha256(link)));
}

// An unblocked scan that covers c without having counted d would miss the alert once the
// history forgets it.
bool misses(const ScanPtr& s, int64_t c, const collector::EventDigest& d) {
  return s && !s->Blocked && s->Covers(c) && !s->IDs.contains(d);
}

}  // namespace

ScanPtr DefenderAdapter::newScan(int64_t start, int64_t end, int64_t target) const {
  auto s = std::make_shared<Scan>();
  s->Start = start;
  s->End = end;
  s->TargetEnd = target;
  s->Next = msgraph::WindowURL(collection_, "createdDateTime", start, end, {{"$top", {"1000"}}});
  return s;
}

ScanPtr DefenderAdapter::restartProofScan(const ScanPtr& old, int64_t start, int64_t target,
                                          int64_t end) const {
  ScanPtr fresh = newScan(start, end, target);
  if (!old || old->Retained.empty()) return fresh;
  fresh->Retained = std::move(old->Retained);
  for (auto& [d, r] : fresh->Retained) r.Consumed = false;
  // In place, so that every slot naming the old scan sees the restarted one.
  *old = std::move(*fresh);
  return old;
}

base::Expected<int64_t> DefenderAdapter::scanPages(int64_t a, int64_t b, Lane lane) {
  base::Expected<int64_t> r = scanSlot(a, b, lane);
  if (lane == Lane::kLive) gen_.LiveProof = gen_.LiveScan;
  return r;
}

base::Expected<int64_t> DefenderAdapter::scanSlot(int64_t a, int64_t b, Lane lane) {
  Generation& g = gen_;
  const bool live = lane == Lane::kLive;
  ScanPtr& slot = live ? g.LiveScan : lane == Lane::kReplay ? g.ReplayScan : g.TailScan;
  if (live && g.LiveProof) slot = g.LiveProof;
  const std::optional<int64_t>& mark = live ? g.LostBefore : g.ForgottenBefore;
  const bool below = mark && a < *mark;

  if (!slot || slot->Start != a || slot->TargetEnd != b) {
    if (slot) slot->DropPage();
    if (below) return base::Error(ErrIntervalUnproven);
    slot = live && g.LiveProof ? restartProofScan(g.LiveProof, a, b, b) : newScan(a, b, b);
    if (live) g.LiveProof = slot;
  }
  // The slot may be emptied or refilled while items ship; this call keeps its own hold.
  ScanPtr scan = slot;
  if (scan->Blocked || (below && !scan->Reclaimed)) {
    scan->DropPage();
    return base::Error(ErrIntervalUnproven);
  }
  if (scan->Finished) return scan->End;

  const Limits& caps = rt_.Caps;
  auto restart = [&] {
    const int64_t end = scan->End;
    slot = live ? restartProofScan(scan, a, b, end) : newScan(a, end, b);
    if (live) g.LiveProof = slot;
  };
  size_t consumed = 0;
  while (consumed < 1) {
    const std::string d = linkDigest(scan->Next);
    bool decide = scan->Links.contains(d) || scan->Links.size() >= caps.Links;
    if (!decide) {
      if (!scan->Page) {
        TRY_ASSIGN(msgraph::Page fetched, requestPage(scan->Next, lane == Lane::kReplay));
        if (fetched.Count && *fetched.Count > scan->Expected) scan->Expected = *fetched.Count;
        scan->Page = std::make_shared<const msgraph::Page>(std::move(fetched));
        scan->Offset = 0;
      }
      const std::shared_ptr<const msgraph::Page> page = scan->Page;
      const int64_t end = scan->End;
      for (; scan->Offset < page->Items.size(); ++scan->Offset) {
        const utils::Dict& alert = page->Items[scan->Offset];
        const base::Value* id = alert.if_contains("id");
        const base::Value* at = alert.if_contains("createdDateTime");
        std::optional<int64_t> c;
        if (id && id->is_string() && !id->get_string().empty() && at && at->is_string()) {
          c = msgraph::ParseTime(at->get_string());
        }
        if (!c) {
          scan->DropPage();
          return exchange_.Fail(ErrPageInvalid, "alert without a valid id or createdDateTime");
        }
        const collector::EventDigest digest =
            collector::Digest({identity_, std::string_view(id->get_string())});
        if (auto shipped = shipScanItem(alert, digest, *c, a, end, *scan); !shipped) {
          if (shipped.error().Is(ErrPageInvalid)) scan->DropPage();
          return shipped.error();
        }
        if (*c < a || *c >= end) continue;
        if (auto it = scan->Retained.find(digest); it != scan->Retained.end()) {
          if (!it->second.Consumed) {
            it->second.Consumed = true;
            ++scan->SeenRetained;
          }
        } else if (scan->IDs.size() + scan->Retained.size() < caps.ScanIDs) {
          scan->IDs.insert(digest);
        }
      }
      scan->Links.insert(d);
      scan->DropPage();
      ++consumed;
      if (!scan->Retained.empty() && page->Items.size() == msgraph::kMaxItems &&
          page->Next.empty()) {
        const base::Value* first = page->Items.front().if_contains("createdDateTime");
        scan->TerminalTie = std::all_of(page->Items.begin(), page->Items.end(), [&](const auto& i) {
          const base::Value* v = i.if_contains("createdDateTime");
          return v && first && *v == *first;
        });
      }
      if (!page->Next.empty()) {
        scan->Next = page->Next;
        continue;
      }
      if (page->Items.size() < msgraph::kMaxItems &&
          static_cast<int64_t>(scan->IDs.size() + scan->SeenRetained) >= scan->Expected) {
        if (live && !scan->Retained.empty()) {
          scan->Finished = true;
        } else {
          if (slot == scan) slot.reset();
          if (live) g.LiveProof.reset();
        }
        return end;
      }
    }
    // The scan cannot prove its range as it stands.
    if (scan->Expected > caps.Provable || scan->TerminalTie || below) {
      return base::Error(ErrIntervalUnproven);
    }
    const msgraph::Split split = msgraph::SplitPoint(a, scan->End);
    if (split.Result != msgraph::Split::kAt) {
      restart();
      return base::Error(ErrIntervalUnproven);
    }
    core_->Issue("interval_split");
    slot = live ? restartProofScan(scan, a, b, split.At) : newScan(a, split.At, b);
    if (live) g.LiveProof = slot;
    scan = slot;
  }
  return base::Error(ErrBudgetYielded);
}

base::Expected<acktrack::ACKDependency> DefenderAdapter::admit(const utils::Dict& alert) {
  auto msg = std::make_shared<vrxclient::protocol::DataMessage>();
  msg->JsonPayload = alert;
  msg->TimestampMs = static_cast<uint64_t>(base::UnixMillis(wallNow()));
  return core_->Admit(msg);
}

base::Expected<void> DefenderAdapter::shipScanItem(const utils::Dict& alert,
                                                   const collector::EventDigest& d, int64_t c,
                                                   int64_t a, int64_t b, Scan& scan) {
  Generation& g = gen_;
  const base::Context& ctx = core_->Ctx();
  if (auto err = ctx.Err()) return *err;
  if (c < a || c >= b) return {};
  if (g.LiveProof && g.LiveProof->Retained.contains(d)) return {};
  auto it = g.Live.find(d);
  if (it == g.Live.end()) {
    if (scan.IDs.contains(d)) return {};
    if (g.Live.size() >= rt_.Caps.History) {
      reclaim(&scan);
      publish();
      if (g.Live.size() > rt_.Caps.History - 1) return base::Error(ErrHistoryFull);
    }
    if (auto err = ctx.Err()) return *err;
    base::Expected<acktrack::ACKDependency> dep = admit(alert);
    if (auto err = ctx.Err()) return *err;
    if (!dep) {
      const base::Error& err = dep.error();
      if (collector::TrackerError(err)) {
        core_->Issue("admission_tracking_failed");
      } else if (!err.Is(vrxclient::ErrClientClosed)) {
        core_->Notify(base::Wrapf(err, "Defender event admission failed: {}"));
      }
      return err;
    }
    ++g.Admitted;
    if (auto reg = core_->Tracker().Candidate(kAdmissions,
                                              collector::PositionBytes(g.ID, g.Admitted), *dep);
        !reg) {
      core_->Issue("candidate_rejected");
      return reg.error();
    }
    it = g.Live.emplace(d, LiveID{*dep, g.Admitted, c, msgraph::SatAdd(c, kDay)}).first;
    liveEntries_.store(g.Live.size());
  }
  if (g.Acked.load() < it->second.Admission) {
    base::Expected<acktrack::ACKDependency> later = g.Dependency.Include(it->second.Dependency);
    if (!later) {
      core_->Issue("invalid_dependency");
      return later.error();
    }
    g.Dependency = *later;
    g.HasDependency = true;
  }
  return {};
}

// Takes an alert created at c out of the history's reach: the forgetting marks move, and the
// scans that would now miss it can no longer be proven.
void DefenderAdapter::forget(int64_t c, const collector::EventDigest& d, bool lost, Scan* given,
                             bool live) {
  Generation& g = gen_;
  const int64_t past = msgraph::SatAdd(c, msgraph::kTick);
  if (lost) raise(g.LostBefore, past);
  raise(g.ForgottenBefore, past);
  if (c >= g.Pos.Coverage) lower(g.ForgottenGapAt, c);
  for (ScanPtr* s : {live ? &g.LiveScan : nullptr, &g.ReplayScan, &g.TailScan}) {
    if (!s || !*s || s->get() == given || !misses(*s, c, d)) continue;
    (*s)->Blocked = true;
    (*s)->DropPage();
  }
}

void DefenderAdapter::reclaim(Scan* scan) {
  Generation& g = gen_;
  const int64_t s = sourceNow();
  const base::SysTime w = wallNow();
  const uint64_t acked = g.Acked.load();
  const int64_t window = rt_.Window.count();
  if (g.PruneAfter && w < *g.PruneAfter &&
      std::max(s, g.PruneSource) - std::min(s, g.PruneSource) < window) {
    if (g.PruneACK >= acked || g.PruneACKRetry) return;
    g.PruneACKRetry = true;
  } else {
    g.PruneAfter = base::SysTime(
        base::SatAdd(w.time_since_epoch(), std::max(pollInterval_, base::Duration(1s))));
    g.PruneSource = s;
    g.PruneACKRetry = false;
  }
  g.PruneACK = acked;
  const int64_t settled = msgraph::SatAdd(s, -msgraph::SatAdd(window, rt_.Settle.count()));
  const int64_t f = std::min(g.Pos.Boundary, settled);
  const size_t limit = rt_.Caps.Removals;

  size_t removed = 0;
  for (int pass = 0; pass < 3 && removed == 0; ++pass) {
    if (pass == 1 && scan) {
      removed = retainSettledProof(scan, s, acked, limit);
      if (removed > 0) break;
    }
    for (auto it = g.Live.begin(); it != g.Live.end() && removed < limit;) {
      const collector::EventDigest& d = it->first;
      const LiveID& e = it->second;
      const int64_t c = e.Created;
      bool drop = e.Admission <= acked;
      if (drop && scan && scan->Covers(c)) drop = scan->IDs.contains(d);
      if (drop && pass == 0) drop = c < f;
      if (drop && pass > 0) drop = e.Expiry < s;
      if (drop && pass == 1) {
        drop = g.LiveScan && g.LiveScan->Covers(c) && g.LiveScan->IDs.contains(d);
      }
      if (drop && pass < 2) {
        drop =
            !misses(g.LiveScan, c, d) && !misses(g.ReplayScan, c, d) && !misses(g.TailScan, c, d);
      }
      if (drop && scan) drop = c < g.Pos.Boundary;
      if (!drop) {
        ++it;
        continue;
      }
      const collector::EventDigest digest = d;
      it = g.Live.erase(it);
      forget(c, digest, true, scan, true);
      ++removed;
    }
  }
  if (removed == 0) return;
  if (removed == limit) g.PruneAfter.reset();
  for (Scan* each : {g.LiveScan.get(), g.ReplayScan.get(), g.TailScan.get(), scan}) {
    if (each && !each->Blocked) each->Reclaimed = true;
  }
  narrowHistory();
  core_->Issue("coverage_limited");
}

size_t DefenderAdapter::retainSettledProof(Scan* scan, int64_t s, uint64_t acked, size_t limit) {
  Generation& g = gen_;
  ScanPtr proof = g.LiveProof ? g.LiveProof : g.LiveScan;
  if (!proof) {
    g.LiveScan = newScan(g.Pos.Boundary, g.Pos.WindowEnd, g.Pos.WindowEnd);
    proof = g.LiveScan;
  }
  g.LiveProof = proof;
  if (std::any_of(g.Live.begin(), g.Live.end(),
                  [&](const auto& kv) { return kv.second.Admission > acked; })) {
    return 0;  // nothing is retained while an alert awaits its acknowledgement
  }
  const int64_t settled =
      msgraph::SatAdd(s, -msgraph::SatAdd(rt_.Window.count(), rt_.Settle.count()));
  const size_t cap = rt_.Caps.ScanIDs;
  bool trimmed = false;
  size_t count = 0;
  for (auto it = g.Live.begin(); it != g.Live.end() && count < limit;) {
    const int64_t c = it->second.Created;
    if (c < g.Pos.Boundary || c >= settled) {
      ++it;
      continue;
    }
    const collector::EventDigest d = it->first;
    const bool counted = proof->IDs.contains(d);
    if (!counted && proof->IDs.size() + proof->Retained.size() >= cap) {
      if (!trimmed) {
        trimmed = true;
        size_t dropped = 0;
        for (auto id = proof->IDs.begin(); id != proof->IDs.end() && dropped < limit;) {
          if (g.Live.contains(*id)) {
            id = proof->IDs.erase(id);
            ++dropped;
          } else {
            ++id;
          }
        }
      }
      if (proof->IDs.size() + proof->Retained.size() >= cap) {
        ++it;
        continue;
      }
    }
    if (counted) {
      proof->IDs.erase(d);
      ++proof->SeenRetained;
    }
    proof->Retained[d] = RetainedID{c, counted};
    it = g.Live.erase(it);
    // Still recognised by the live lane through the proof; only the other lanes lose it.
    forget(c, d, false, scan, false);
    ++count;
  }
  return count;
}

base::Expected<void> DefenderAdapter::complete(int64_t e, bool replay) {
  Generation& g = gen_;
  Position& p = g.Pos;
  if (replay) {
    p.Replay = e;
    if (!p.ReplayEnd || e >= *p.ReplayEnd) {
      p.Replay.reset();
      p.ReplayEnd.reset();
    }
  } else {
    p.Boundary = e;
    if (e >= p.WindowEnd) p.WindowEnd = msgraph::SatAdd(e, rt_.Window.count());
  }
  if (!replay && g.LiveProof) {
    Scan& proof = *g.LiveProof;
    for (auto it = proof.Retained.begin(); it != proof.Retained.end();) {
      if (it->second.Created >= p.Boundary) {
        ++it;
        continue;
      }
      if (it->second.Consumed) --proof.SeenRetained;
      raise(g.LostBefore, msgraph::SatAdd(it->second.Created, msgraph::kTick));
      it = proof.Retained.erase(it);
    }
    if (proof.Finished && proof.Retained.empty()) {
      g.LiveProof.reset();
      g.LiveScan.reset();
    }
  }
  narrowHistory();
  ++g.Serial;
  const std::string pos = collector::PositionBytes(g.ID, g.Serial);
  publish();
  if (g.HasDependency) return core_->Tracker().Candidate(kAlerts, pos, g.Dependency);
  return core_->Tracker().Candidate(kAlerts, pos);
}

void DefenderAdapter::narrowHistory() {
  Generation& g = gen_;
  Position& p = g.Pos;
  if (!g.ForgottenBefore || !g.ForgottenGapAt || *g.ForgottenGapAt >= p.Boundary) return;
  const int64_t c = std::min(*g.ForgottenBefore, p.Boundary);
  if (p.Coverage < c) {
    lower(p.Unverified, p.Coverage);
    p.Coverage = c;
  }
}

}  // namespace vrx_defender
