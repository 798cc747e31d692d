/*
 * Limits the bytes held by several buffers together. A simple budget keeps one counter and wakes
 * its refused callers at each release, to try again. A fair budget queues refused requests per
 * group, and schedule hands out freed bytes in small steps, going round the groups, until a
 * request is fully credited and its wake fires. The caller then collects the grant by calling
 * ReserveFor again with the same waiter. Part of the total is a reserve, open only to groups that
 * stay within their share.
 */
#include "lib/vrxclient/byte_budget.h"

#include <algorithm>
#include <limits>

namespace vrxclient {
namespace {

// The most one waiter gets per turn. A request for 150 KiB takes turns of 64, 64 and 22 KiB, with
// other waiting groups served in between.
constexpr uint64_t kGrantStep = 64 * 1024;
constexpr uint64_t kUnlimited = std::numeric_limits<uint64_t>::max();

uint64_t satAdd(uint64_t a, uint64_t b) { return a > kUnlimited - b ? kUnlimited : a + b; }
uint64_t satSub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

struct ByteBudget::Group {
  std::string Key;
  uint64_t Refs = 0;
  uint64_t Used = 0;
  // The part of Used that was admitted past the limits; fits and schedule leave it out of the live
  // total.
  uint64_t Escape = 0;
  // Waiters neither taken nor withdrawn, including granted ones that have already left the Waiters
  // list.
  uint64_t Pending = 0;
  bool Active = false;
  WaiterList Waiters;
  bool InWaiting = false;
  GroupList::iterator WaitingAt;
  bool InReserve = false;
  GroupList::iterator ReserveAt;
  bool InBlocked = false;
  // The key under which the group was inserted in blocked_. It is stored because the need may have
  // changed by the time the entry is erased.
  uint64_t BlockedKey = 0;
};

struct ByteBudget::Waiter {
  uint64_t N = 0;
  // Bytes already charged to the group for this request; it grows to N, at which point the request
  // is granted.
  uint64_t Credit = 0;
  Group* Owner = nullptr;
  std::shared_ptr<Wake> WakeUp;
  WaiterList::iterator At;
  bool Granted = false;
  bool Done = false;  // taken or withdrawn: no longer counted in its group
};

// Capping the reserve at the total keeps total_ - reserve_ from wrapping around. legacy_ serves
// callers that pass no group.
ByteBudget::ByteBudget(uint64_t total, bool fair, uint64_t reserve, uint64_t minGroup)
    : total_(total),
      fair_(fair),
      reserve_(std::min(reserve, total)),
      minGroup_(minGroup),
      legacy_(std::make_unique<Group>()) {}

ByteBudget::~ByteBudget() = default;

std::shared_ptr<ByteBudget> ByteBudget::NewSimple(uint64_t total) {
  return std::make_shared<ByteBudget>(total, false, 0, 0);
}

std::shared_ptr<ByteBudget> ByteBudget::NewFair(uint64_t total, uint64_t reserve,
                                                uint64_t minGroup) {
  return std::make_shared<ByteBudget>(total, true, reserve, minGroup);
}

uint64_t ByteBudget::Total() const { return total_; }

uint64_t ByteBudget::Used() const {
  std::lock_guard lk(mu_);
  return used_;
}

// Buffers that register the same name share one group and its share. A simple budget has no groups
// and returns null, which the other methods accept.
base::Expected<ByteBudget::Group*> ByteBudget::Register(const std::string& name) {
  if (!fair_) return static_cast<Group*>(nullptr);
  if (name.empty()) return base::Error("fair byte budget requires BudgetGroup");
  std::lock_guard lk(mu_);
  auto& g = groups_[name];
  if (!g) {
    g = std::make_unique<Group>();
    g->Key = name;
  }
  ++g->Refs;
  return g.get();
}

void ByteBudget::Unregister(Group* g) {
  if (!fair_ || g == nullptr) return;
  std::lock_guard lk(mu_);
  dropRef(*g);
}

// References are held by registered buffers and by waiters, so a group outlives its last buffer
// while a request is pending. The queues hold plain pointers and must be left before the erase; g
// is gone afterwards.
void ByteBudget::dropRef(Group& g) {
  if (g.Refs > 0) --g.Refs;
  if (g.Refs != 0 || &g == legacy_.get()) return;
  if (g.Active) --active_;
  removeFrom(waiting_, g, &Group::InWaiting, &Group::WaitingAt);
  removeFrom(reserveReady_, g, &Group::InReserve, &Group::ReserveAt);
  unblock(g);
  groups_.erase(g.Key);
}

ByteBudget::Reservation ByteBudget::reserveSimple(uint64_t n, bool mayEscape,
                                                  const std::shared_ptr<Wake>& wake) {
  // Written as a subtraction after n <= total_ so that used_ + n cannot overflow. A total of 0
  // means no limit.
  const bool fit = total_ == 0 || (n <= total_ && used_ <= total_ - n);
  if (fit || mayEscape) {
    used_ += n;
    return {true, !fit, used_};
  }
  if (wake && std::find(legacyWakes_.begin(), legacyWakes_.end(), wake) == legacyWakes_.end()) {
    legacyWakes_.push_back(wake);
  }
  return {false, false, used_};
}

ByteBudget::Reservation ByteBudget::ReserveFor(uint64_t n, bool mayEscape, Group* group,
                                               std::shared_ptr<Waiter>& waiter,
                                               const std::shared_ptr<Wake>& wake) {
  // Ack buffers call in with their own mutex held, so the order is buffer lock first, then this
  // one. Nothing here may call back into a buffer; wakes are the only signal.
  std::lock_guard lk(mu_);
  if (!fair_) return reserveSimple(n, mayEscape, wake);
  Group& g = group != nullptr ? *group : *legacy_;
  bool withdrew = false;
  if (waiter && !waiter->Done) {
    if (waiter->Granted) {
      // The bytes were charged when granted.
      waiter->Done = true;
      waiter.reset();
      --g.Pending;
      updateActive(g);
      // Last, because it may destroy g.
      dropRef(g);
      return {true, false, used_};
    }
    if (!mayEscape) {
      // The request keeps its place in the queue and its credit; only the wake is replaced, as the
      // caller may now be waiting on a new one.
      waiter->WakeUp = wake;
      return {false, false, used_};
    }
    withdraw(waiter);
    waiter.reset();
    withdrew = true;
  }
  const bool fit = fits(n, g);
  // A request that would fit still queues behind earlier waiters of its own group. Only mayEscape
  // passes them, and then the bytes are recorded as escaped.
  if ((fit && g.Waiters.empty()) || mayEscape) {
    const bool escaped = !fit || !g.Waiters.empty();
    charge(g, n);
    if (escaped) {
      g.Escape += n;
      escape_ += n;
    }
    if (!g.Waiters.empty()) refresh(g);
    if (withdrew) schedule();
    return {true, escaped, used_};
  }
  auto w = std::make_shared<Waiter>();
  w->N = n;
  w->Owner = &g;
  w->WakeUp = wake;
  g.Waiters.push_back(w);
  w->At = std::prev(g.Waiters.end());
  ++g.Pending;
  ++g.Refs;
  updateActive(g);
  refresh(g);
  waiter = w;
  // May credit part of the request at once. With total 1000, reserve 200 and 750 live, a request
  // for 100 from a group past its share gets 50 and waits for the rest.
  schedule();
  return {false, false, used_};
}

void ByteBudget::Cancel(const std::shared_ptr<Waiter>& w) {
  if (!fair_ || !w) return;
  std::lock_guard lk(mu_);
  if (w->Done) return;
  withdraw(w);
  schedule();
}

void ByteBudget::withdraw(const std::shared_ptr<Waiter>& w) {
  Group& g = *w->Owner;
  // A granted waiter was already taken off the list by schedule, so its iterator is no longer
  // valid.
  if (!w->Granted) g.Waiters.erase(w->At);
  w->Done = true;
  const uint64_t back = std::min({w->Credit, g.Used, used_});
  g.Used -= back;
  used_ -= back;
  --g.Pending;
  updateActive(g);
  refresh(g);
  dropRef(g);
}

void ByteBudget::ReleaseFor(uint64_t n, uint64_t escapeBytes, Group* group) {
  if (n == 0) return;
  std::vector<std::shared_ptr<Wake>> wakes;
  {
    std::lock_guard lk(mu_);
    if (!fair_) {
      used_ = satSub(used_, n);
      wakes.swap(legacyWakes_);
    } else {
      Group& g = group != nullptr ? *group : *legacy_;
      const uint64_t d = std::min({n, g.Used, used_});
      g.Used -= d;
      used_ -= d;
      // An escaped message lowers both counts when released. With 1200 used and 300 escaped,
      // releasing those 300 leaves the live total at 900.
      g.Escape = satSub(g.Escape, escapeBytes);
      escape_ = satSub(escape_, escapeBytes);
      updateActive(g);
      if (!g.Waiters.empty()) refresh(g);
      schedule();
    }
  }
  for (auto& w : wakes) w->Fire();
}

void ByteBudget::charge(Group& g, uint64_t n) {
  g.Used += n;
  used_ += n;
  updateActive(g);
}

bool ByteBudget::fits(uint64_t n, const Group& g) const {
  if (total_ == 0) return true;
  // Tries the room outside the reserve first, then the reserve. With total 1000, reserve 200, two
  // active groups and 750 live, 100 more bytes need the reserve: a group using 400 gets them, as
  // its share is 500, and one using 450 does not.
  const uint64_t live = used_ - escape_;
  if (n > total_ || satAdd(live, n) > total_) return false;
  if (live + n <= total_ - reserve_) return true;
  const uint64_t s = share(g);
  return n <= s && satAdd(g.Used, n) <= s;
}

uint64_t ByteBudget::share(const Group& g) const {
  // Divides by at least two, so a lone group cannot claim the whole total as its share. A group
  // not yet active counts itself.
  const uint64_t groups = std::max<uint64_t>(active_ + (g.Active ? 0 : 1), 2);
  return std::max(total_ / groups, minGroup_);
}

// What the group will use once its front waiter is complete. Used already contains the credit, so
// only the remainder is added.
uint64_t ByteBudget::need(const Group& g) const {
  if (g.Waiters.empty()) return g.Used;
  const auto& w = *g.Waiters.front();
  return satAdd(g.Used, w.N - w.Credit);
}

void ByteBudget::updateActive(Group& g) {
  const bool active = g.Used != 0 || g.Pending != 0;
  if (active == g.Active) return;
  g.Active = active;
  if (active) {
    ++active_;
  } else {
    --active_;
  }
}

void ByteBudget::removeFrom(GroupList& list, Group& g, bool Group::*in,
                            GroupList::iterator Group::*at) {
  if (!(g.*in)) return;
  list.erase(g.*at);
  g.*in = false;
}

void ByteBudget::appendTo(GroupList& list, Group& g, bool Group::*in,
                          GroupList::iterator Group::*at) {
  if (g.*in) return;
  list.push_back(&g);
  g.*at = std::prev(list.end());
  g.*in = true;
}

void ByteBudget::unblock(Group& g) {
  if (!g.InBlocked) return;
  blocked_.erase({g.BlockedKey, &g});
  g.InBlocked = false;
}

// Must follow each change to a waiting group's usage or queue. Such a group is in waiting_ and in
// exactly one of reserveReady_ and blocked_; appendTo does nothing for a member, so its turn is
// kept.
void ByteBudget::refresh(Group& g) {
  if (g.Waiters.empty()) {
    removeFrom(waiting_, g, &Group::InWaiting, &Group::WaitingAt);
    removeFrom(reserveReady_, g, &Group::InReserve, &Group::ReserveAt);
    unblock(g);
    return;
  }
  appendTo(waiting_, g, &Group::InWaiting, &Group::WaitingAt);
  const uint64_t n = need(g);
  if (n > share(g)) {
    unblock(g);
    g.BlockedKey = n;
    blocked_.insert({n, &g});
    g.InBlocked = true;
    removeFrom(reserveReady_, g, &Group::InReserve, &Group::ReserveAt);
  } else {
    unblock(g);
    appendTo(reserveReady_, g, &Group::InReserve, &Group::ReserveAt);
  }
}

ByteBudget::Group* ByteBudget::nextForReserve() {
  // Shares change as groups become active or idle, without a refresh of every group, so both
  // queues are checked again here. The early break relies on the smallest need being first in
  // blocked_.
  while (!blocked_.empty()) {
    Group& top = *blocked_.begin()->second;
    if (need(top) > share(top)) break;
    unblock(top);
    appendTo(reserveReady_, top, &Group::InReserve, &Group::ReserveAt);
  }
  for (auto it = reserveReady_.begin(); it != reserveReady_.end();) {
    // The iterator moves on first, because refresh may remove this group's node from the list.
    Group& g = **it++;
    if (need(g) <= share(g)) return &g;
    refresh(g);
  }
  return nullptr;
}

void ByteBudget::schedule() {
  while (!waiting_.empty()) {
    uint64_t roomOut = kUnlimited;
    uint64_t limit = kUnlimited;
    if (total_ != 0) {
      const uint64_t live = used_ - escape_;
      if (live >= total_) return;
      roomOut = satSub(total_ - reserve_, live);
      limit = total_ - live;
    }
    // While room is left outside the reserve, any waiting group may be served; after that, only
    // those within their share.
    Group* g = roomOut > 0 ? waiting_.front() : nextForReserve();
    if (g == nullptr) return;
    // A group beyond its share may use up the outside room but must not reach into the reserve.
    if (need(*g) > share(*g)) limit = roomOut;
    auto w = g->Waiters.front();
    const uint64_t grant = std::min({limit, w->N - w->Credit, kGrantStep});
    if (grant == 0) return;
    charge(*g, grant);
    w->Credit += grant;
    if (w->Credit == w->N) {
      g->Waiters.pop_front();
      w->Granted = true;
      if (w->WakeUp) w->WakeUp->Fire();
    }
    refresh(*g);
    if (g->InWaiting) {
      // Sends the group to the back for its next turn. Splicing moves the node itself, so the
      // stored iterator stays valid.
      waiting_.splice(waiting_.end(), waiting_, g->WaitingAt);
    }
    if (g->InReserve) {
      reserveReady_.splice(reserveReady_.end(), reserveReady_, g->ReserveAt);
    }
  }
}

}  // namespace vrxclient
