/*
 * Remembers keys in a ring of hash sets and ages them by emptying one set each time a timer fires.
 * Lookups search the whole ring, while additions go to the current set only. Callers and the timer
 * callback share one state under one mutex, and the callback re-arms itself until Close sets the
 * stop flag or the state is gone.
 */
#include "support/utils/dedupe.h"

#include <mutex>
#include <unordered_set>

namespace utils {

namespace {

// The buckets live in a state shared with the rotation timer, so that a timer that fires while
// the de-duplicator is being destroyed finds either the state or nothing.
struct buckets {
  std::mutex m;
  std::vector<std::unordered_set<std::string>> windows;
  size_t current = 0;
  bool stopped = false;
  base::TimerId timer = 0;

  bool holds(std::string_view key) const {
    const std::string k(key);
    for (const auto& w : windows) {
      if (w.contains(k)) return true;
    }
    return false;
  }
};

class localDeduper final : public BatchDeduper {
 public:
  localDeduper(base::Duration window, size_t n, base::Clock& clock)
      : window_(window), clock_(clock), state_(std::make_shared<buckets>()) {
    state_->windows.resize(n);
    // The callback takes this same lock, so even a tick that fires at once waits until the timer
    // id is stored.
    std::lock_guard lk(state_->m);
    schedule(state_, window_, clock_, clock_.Steady() + window_);
  }
  ~localDeduper() override { Close(); }

  bool CheckAndAdd(std::string_view key) override {
    std::lock_guard lk(state_->m);
    // Lookup and insertion share one lock, so two threads with the same new key cannot both get
    // false. A repeat returns before the insertion and so does not prolong the key's life.
    if (state_->holds(key)) return true;
    state_->windows[state_->current].emplace(key);
    return false;
  }
  bool Check(std::string_view key) override {
    std::lock_guard lk(state_->m);
    return state_->holds(key);
  }
  std::vector<bool> CheckMany(const std::vector<DedupeKey>& keys) override {
    std::lock_guard lk(state_->m);
    std::vector<bool> out;
    out.reserve(keys.size());
    // Nothing is added here, so a new key listed twice in one batch gets false both times.
    for (const DedupeKey& k : keys) out.push_back(state_->holds(k.Key));
    return out;
  }
  void AddMany(const std::vector<DedupeKey>& keys) override {
    std::lock_guard lk(state_->m);
    // Unlike CheckAndAdd, this inserts even when an older set holds the key, which renews it.
    for (const DedupeKey& k : keys) state_->windows[state_->current].insert(k.Key);
  }
  void Close() override {
    std::lock_guard lk(state_->m);
    if (state_->stopped) return;
    // A callback already waiting for the lock sees this flag and neither rotates nor re-arms.
    state_->stopped = true;
    clock_.Cancel(state_->timer);
  }

 private:
  // Called with the state's lock held.
  static void schedule(const std::shared_ptr<buckets>& s, base::Duration window, base::Clock& clock,
                       base::Instant at) {
    // A weak pointer, so a pending timer does not keep the state alive.
    std::weak_ptr<buckets> weak = s;
    s->timer = clock.Schedule(at, [weak, window, &clock, at] {
      auto state = weak.lock();
      if (!state) return;
      std::lock_guard lk(state->m);
      if (state->stopped) return;
      // With 3 sets current runs 0, 1, 2, 0, so the set reached next is the one filled longest
      // ago. With a single set, each tick forgets everything.
      state->current = (state->current + 1) % state->windows.size();
      std::unordered_set<std::string>().swap(state->windows[state->current]);
      // The next tick counts from the planned instant, not from now, so late callbacks do not add
      // up to a drift.
      schedule(state, window, clock, at + window);
    });
  }

  const base::Duration window_;
  base::Clock& clock_;
  std::shared_ptr<buckets> state_;
};

}  // namespace

base::Expected<std::shared_ptr<BatchDeduper>> NewLocalDeduper(base::Duration window,
                                                              base::Duration ttl,
                                                              base::Clock& clock) {
  if (ttl < window) return base::Error("window is larger than ttl", base::ErrorKind::kInvalid);
  // Must precede the division below: a ttl of 5 with a window of 0 passes the first check.
  if (window <= base::Duration::zero()) {
    return base::Error("window must be positive", base::ErrorKind::kInvalid);
  }
  // The division rounds down: a ttl of 10 minutes and a window of 3 give 3 sets, so a key lives
  // between 6 and 9 minutes.
  const auto n = static_cast<size_t>(std::max<int64_t>(ttl / window, 1));
  return std::shared_ptr<BatchDeduper>(std::make_shared<localDeduper>(window, n, clock));
}

}  // namespace utils
