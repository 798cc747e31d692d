// The live history: every shipped item enters it under the digest of its id, an item whose
// digest is live is not shipped again, and an entry leaves once its record is confirmed and no
// lane can read its item again. A full history makes room by raising a stream's coverage floor
// past the items it gives up, so that no lane reads them again.
#include <algorithm>
#include <limits>
#include <utility>

#include "adapters/identity/entraid/entraid_adapter.h"
#include "base/timefmt.h"
#include "lib/vrxclient/errors.h"
#include "support/vendorerr/errors.h"

namespace vrx_entraid {
namespace {

using namespace std::chrono_literals;

// Added to an item's time to make Expiry and subtracted in maintainHistory to get the time back,
// so both must use the same value.
constexpr int64_t kLifetime = 72LL * 3600 * 1'000'000'000;  // item time to expiry
constexpr int64_t kSettleGuard = 300LL * 1'000'000'000;
constexpr size_t kCompactPeak = 4095;

base::Error pageInvalid(std::string_view detail) {
  return vendorerr::Kind(base::Error(ErrPageInvalid), detail);
}

struct ItemKey {
  std::string_view ID;
  int64_t At = 0;
};

// The ID is a view into the item, so the key must not outlive it. A missing or empty id, or an
// unreadable time, gives nullopt, which both callers turn into ErrPageInvalid.
std::optional<ItemKey> keyOf(const utils::Dict& item, const StreamRow& s) {
  const base::Value* id = item.if_contains("id");
  const base::Value* ts = item.if_contains(s.TSField);
  if (!id || !id->is_string() || id->get_string().empty() || !ts || !ts->is_string()) {
    return std::nullopt;
  }
  auto at = msgraph::ParseTime(ts->get_string());
  if (!at) return std::nullopt;
  return ItemKey{std::string_view(id->get_string()), *at};
}

}  // namespace

base::Expected<void> EntraIDAdapter::shipItem(const utils::Dict& item, int64_t start, int64_t end,
                                              const StreamRow& s) {
  Generation& g = generation_;
  auto key = keyOf(item, s);
  if (!key) return pageInvalid("item has no valid id or time");
  // Below the floor the history may have given items up, so reading there could ship them twice.
  if (start < pos(s).Coverage) return base::Error(ErrHistoryFull);
  if (key->At < start || key->At >= end) return {};  // another interval's
  const collector::EventDigest digest = eventDigest(s, key->ID);
  auto it = g.Live.find(digest);
  if (it == g.Live.end()) {
    // Upkeep may erase entries, swap the map or lift the floor past start, so both conditions are
    // tested again and `it` stays unused until emplace sets it.
    if (g.Live.size() >= runtime_.LiveCapacity) maintainHistory(true);
    if (start < pos(s).Coverage || g.Live.size() >= runtime_.LiveCapacity) {
      return base::Error(ErrHistoryFull);
    }
    auto msg = std::make_shared<vrxclient::protocol::DataMessage>();
    msg->JsonPayload = item;
    msg->TimestampMs = static_cast<uint64_t>(base::UnixMillis(core_->Clock().Now()));
    auto dep = core_->Admit(msg);
    if (!dep) {
      if (core_->Ctx().Done()) return dep.error();
      issue("admission_failed");
      return dep.error();
    }
    // Entered only after admission, so a refused item can be tried again. The serial pins the
    // entry: with g.Serial at 7 it gets 8, and upkeep keeps it until Confirmed reaches 8.
    it = g.Live
             .emplace(digest,
                      LiveID{*dep, g.Serial + 1, msgraph::SatAdd(key->At, kLifetime), s.Code})
             .first;
    noteLive();
  }
  // Also applies to an item that was already live: while its record is unconfirmed, the
  // generation's dependency must include it, whichever lane read it.
  if (it->second.Serial > g.Confirmed.load()) {
    TRY_ASSIGN(g.Dependency, g.Dependency.Include(it->second.Dependency));
    g.HasDependency = true;
  }
  return {};
}

// Delivers the batch as a whole: new entries wait in pending and join Live only after Deliver
// succeeds, so a failed batch is not taken for duplicates when it is read again. Their serial 0
// counts as confirmed at once.
base::Expected<void> EntraIDAdapter::shipLookback(const std::vector<const utils::Dict*>& items,
                                                  int64_t start, int64_t end, const StreamRow& s) {
  Generation& g = generation_;
  const utils::LookbackConfig& lb = *conf_.Lookback;
  const std::string source = utils::LookbackSource(graphEndpoint_);
  collector::LiveHistory<LiveID> pending;
  std::vector<utils::ReplayEvent> events;
  for (const utils::Dict* item : items) {
    auto key = keyOf(*item, s);
    if (!key) return pageInvalid("item has no valid id or time");
    if (key->At < start || key->At >= end) continue;
    const collector::EventDigest digest = eventDigest(s, key->ID);
    if (g.Live.contains(digest) || pending.contains(digest)) {
      observe({.Duplicates = 1});
      continue;
    }
    pending.emplace(digest, LiveID{{}, 0, msgraph::SatAdd(key->At, kLifetime), s.Code});
    utils::ReplayEvent r;
    const base::SysTime at{base::Duration(key->At)};
    r.Key = lb.Key(at, {"entraid", source, conf_.TenantID, s.Path, s.TSField, key->ID});
    r.Message.JsonPayload = *item;
    r.Message.TimestampMs = static_cast<uint64_t>(base::UnixMillis(core_->Clock().Now()));
    events.push_back(std::move(r));
  }
  const auto over = [&] { return g.Live.size() + pending.size() > runtime_.LiveCapacity; };
  if (over()) maintainHistory(true);
  if (start < pos(s).Coverage || over()) return base::Error(ErrHistoryFull);
  TRY(core_->Deliver(lb, events));
  g.Live.merge(pending);
  noteLive();
  return {};
}

void EntraIDAdapter::maintainHistory(bool pressure) {
  Generation& g = generation_;
  HistoryMaintenance& m = g.Maintenance;
  const int64_t t = now();
  const base::Instant w = core_->Clock().Steady();
  const base::Duration gap = pressure ? 1s : 30s;
  const int64_t gapNanos = gap.count();
  std::optional<base::Instant>& lastWall = pressure ? m.PressureWall : m.PruneWall;
  int64_t& lastSource = pressure ? m.PressureSource : m.PruneSource;
  // A pass is skipped only if both clocks agree that the gap has not run out; a source clock that
  // jumps back or far ahead forces a pass.
  if (lastWall && w < base::SatAdd(*lastWall, gap) && t >= lastSource &&
      t < msgraph::SatAdd(lastSource, gapNanos)) {
    exposeAdmissions(pressure);
    return;
  }
  lastWall = w;
  lastSource = t;
  m.Peak = std::max(m.Peak, g.Live.size());
  const uint64_t confirmed = g.Confirmed.load();
  // The erase below must sort entries as the count did. Judged by the raised floor, a class 2
  // entry would turn into class 1 and escape the erase.
  const auto positions = g.Position;  // the whole pass judges against this copy

  // Visits the positions an entry of this stream code is judged against.
  const auto eachPosition = [&](uint8_t code, auto&& fn) {
    for (const StreamRow& s : streams_) {
      if (code != 0 && s.Code != code) continue;
      if (!fn(s, positions.at(std::string(s.Name)))) return;
    }
  };
  // 0 keeps an entry, 1 gives it up first, 2 only when class 1 is empty. Under pressure, with
  // Boundary 12:00 and Coverage 09:00, a confirmed item of 11:50 is 1 and one of 11:57 is 2,
  // because the settle lane still reads it. Without pressure both are 0, and only items below
  // Coverage are 1.
  const auto classify = [&](const LiveID& e) -> int {
    if (e.Serial > confirmed) return 0;
    const int64_t at = msgraph::SatAdd(e.Expiry, -kLifetime);
    int cls = 1;
    eachPosition(e.Stream, [&](const StreamRow&, const StreamPosition& p) {
      if (at >= p.Boundary) {
        cls = 0;
        return false;
      }
      if (at < p.Coverage) return true;
      if (!pressure) {
        cls = 0;
        return false;
      }
      if (at >= msgraph::SatAdd(p.Boundary, -kSettleGuard)) cls = 2;
      return true;
    });
    return cls;
  };

  size_t counts[3] = {0, 0, 0};
  std::map<std::string_view, int64_t> floors[3];
  for (const auto& [digest, e] : g.Live) {
    const int cls = classify(e);
    if (cls == 0) continue;
    ++counts[cls];
    // The first tick above the item: a time ending in 1234 ns gives 1200 + 100 = 1300. It cannot
    // pass Boundary, since the item lies before it and Boundary is a multiple of 100.
    const int64_t floor =
        msgraph::SatAdd(msgraph::FloorTick(msgraph::SatAdd(e.Expiry, -kLifetime)), 100);
    eachPosition(e.Stream, [&](const StreamRow& s, const StreamPosition&) {
      int64_t& f = floors[cls].try_emplace(s.Name, floor).first->second;
      f = std::max(f, floor);
      return true;
    });
  }
  const int give = pressure && counts[1] == 0 ? 2 : 1;

  bool raised = false;
  // Without pressure this changes nothing, as class 1 then lies below Coverage already. Under
  // pressure the floor rises before the erase, and Unverified keeps the lowest instant that a
  // replay will no longer reach.
  for (const auto& [name, floor] : floors[give]) {
    StreamPosition& p = g.Position.find(name)->second;
    if (p.Coverage >= floor) continue;
    const int64_t lost = p.Replay != 0 && p.Replay < p.Coverage ? p.Replay : p.Coverage;
    if (p.Unverified == 0 || p.Unverified > lost) p.Unverified = lost;
    p.Coverage = floor;
    if (p.Replay != 0 && p.Replay < floor) {
      p.Replay = floor;
      if (floor >= p.ReplayEnd) p.Replay = p.ReplayEnd = 0;
    }
    for (const StreamRow& s : streams_) {
      if (s.Name == name) dropScansBelow(s, floor);
    }
    raised = true;
  }

  const size_t before = g.Live.size();
  std::erase_if(g.Live, [&](const auto& kv) { return classify(kv.second) == give; });
  const bool deleted = g.Live.size() != before;
  // With a peak of 8000 the rebuild waits until 2000 entries or fewer remain, so its cost is not
  // paid for small drops.
  if (m.Peak > kCompactPeak && m.Peak / 4 >= g.Live.size()) {
    // A map that once held many entries keeps their buckets; a copy gives them back.
    collector::LiveHistory<LiveID> compact(g.Live.begin(), g.Live.end(), g.Live.size());
    g.Live.swap(compact);
    m.Peak = g.Live.size();
  }
  noteLive();
  if (raised) issue("history_coverage_reduced");
  if (deleted) {
    if (!candidate()) issue("candidate_rejected");
    return;
  }
  exposeAdmissions(pressure);
}

// Unconfirmed entries cannot be given up, so a full history needs a candidate that carries their
// dependency. Exposed limits this to one success per dependency; a rejected candidate is tried
// again at the next call.
void EntraIDAdapter::exposeAdmissions(bool pressure) {
  Generation& g = generation_;
  if (!pressure || !g.HasDependency || g.Maintenance.Exposed == g.Dependency) return;
  if (candidate()) {
    g.Maintenance.Exposed = g.Dependency;
  } else {
    issue("candidate_rejected");
  }
}

// The live lane is left out because its scan begins at Boundary, which the floor does not pass.
void EntraIDAdapter::dropScansBelow(const StreamRow& s, int64_t coverage) {
  for (std::string_view lane : {kSettle, kReplay}) {
    auto it = generation_.Scans.find(std::string(s.Name) + "/" + std::string(lane));
    if (it != generation_.Scans.end() && it->second->Start < coverage) {
      generation_.Scans.erase(it);
    }
  }
}

}  // namespace vrx_entraid
