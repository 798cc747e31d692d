/*
 * Supplies saturating time arithmetic and two clocks, one running on the system's clocks and a
 * worker thread, the other moved by calls to Advance. Each clock keeps pending timers ordered by
 * due time under its own mutex. A due timer is removed first and its callback then runs with that
 * mutex released, so the callback can schedule or cancel other timers. Waiters bring their own
 * lock and condition variable, separate from the clock's.
 */
#include "base/clock.h"

#include <thread>
#include <vector>

namespace base {

Duration SatAdd(Duration a, Duration b) {
  int64_t r;
  // Addition overflows only when both operands have the same sign, so the sign of b alone picks
  // the limit: max + 1 ns gives max.
  if (__builtin_add_overflow(a.count(), b.count(), &r)) {
    return b.count() > 0 ? Duration::max() : Duration::min();
  }
  return Duration(r);
}

Duration SatMul(Duration d, int64_t factor) {
  int64_t r;
  if (__builtin_mul_overflow(d.count(), factor, &r)) {
    // On overflow neither operand is zero, so equal signs mean a result too large and different
    // signs one too small: min times -1 gives max.
    return (d.count() > 0) == (factor > 0) ? Duration::max() : Duration::min();
  }
  return Duration(r);
}

Instant SatAdd(Instant t, Duration d) { return Instant(SatAdd(t.time_since_epoch(), d)); }

namespace {

// Both clocks keep their timers by due time, so a cancelled one is found by its id.
bool eraseTimer(std::multimap<Instant, std::pair<TimerId, std::function<void()>>>& timers,
                TimerId id) {
  // A linear scan, since the map is keyed by due time. A timer already taken out to run is not
  // found, so Cancel then returns false.
  for (auto it = timers.begin(); it != timers.end(); ++it) {
    if (it->second.first == id) {
      timers.erase(it);
      return true;
    }
  }
  return false;
}

// One thread serves every timer of the real clock; it sleeps until the earliest is due.
class RealClock final : public Clock {
 public:
  ~RealClock() override {
    {
      // Setting stop_ under the lock keeps run from missing it between its check and its wait.
      // Timers still pending are dropped, not run.
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  SysTime Now() const override {
    return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
  }
  Instant Steady() const override {
    return std::chrono::time_point_cast<Duration>(std::chrono::steady_clock::now());
  }
  bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Instant deadline,
                 const std::function<bool()>& pred) const override {
    if (deadline == kForever) {
      cv.wait(lock, pred);
      return true;
    }
    return cv.wait_until(lock, deadline, pred);
  }
  TimerId Schedule(Instant at, std::function<void()> fn) override {
    std::lock_guard lk(mu_);
    // The thread starts with the first timer. It blocks on mu_ until this call has added the
    // entry.
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    TimerId id = nextId_++;
    timers_.emplace(at, std::make_pair(id, std::move(fn)));
    // The new timer may be due before the one the thread is sleeping for, so it must look again.
    cv_.notify_all();
    return id;
  }
  bool Cancel(TimerId id) override {
    std::lock_guard lk(mu_);
    return eraseTimer(timers_, id);
  }

 private:
  void run() {
    std::unique_lock lk(mu_);
    while (!stop_) {
      if (timers_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto first = timers_.begin();
      // A copy: Cancel may erase the timer (and its key) while this waits.
      const Instant due = first->first;
      if (due > Steady()) {
        cv_.wait_until(lk, due);
        continue;
      }
      // Taken out before unlocking, because `first` may not be used once other threads can change
      // the map.
      auto fn = std::move(first->second.second);
      timers_.erase(first);
      lk.unlock();
      fn();
      lk.lock();
    }
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  TimerId nextId_ = 1;
  std::multimap<Instant, std::pair<TimerId, std::function<void()>>> timers_;
  std::thread thread_;
};

}  // namespace

Clock& Clock::Real() {
  static RealClock* clock = new RealClock();  // never destroyed: timers may run at exit
  return *clock;
}

FakeClock::FakeClock(SysTime start) : start_(start) {}

SysTime FakeClock::Now() const {
  std::lock_guard lk(mu_);
  return start_ + offset_;
}

Instant FakeClock::Steady() const {
  std::lock_guard lk(mu_);
  // Steady time starts at one hour, not zero. Advance and Waiting convert with the same hour, so
  // the three must change together.
  return Instant(std::chrono::hours(1) + offset_);
}

bool FakeClock::WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                          Instant deadline, const std::function<bool()>& pred) const {
  if (pred()) return true;
  std::multiset<Instant>::iterator mine;
  {
    std::lock_guard lk(mu_);
    // A multiset iterator survives other inserts and erases, so each waiter later removes exactly
    // its own entry, even when deadlines are equal.
    mine = waiters_.insert(deadline);
  }
  bool met = true;
  while (!pred()) {
    if (Steady() >= deadline) {
      met = pred();
      break;
    }
    cv.wait_for(lock, std::chrono::milliseconds(1));
  }
  std::lock_guard lk(mu_);
  waiters_.erase(mine);
  return met;
}

size_t FakeClock::Waiting() const {
  std::lock_guard lk(mu_);
  // Computed here because Steady() would lock mu_ a second time. upper_bound leaves out deadlines
  // equal to now, which have already been reached.
  const Instant now(std::chrono::hours(1) + offset_);
  return static_cast<size_t>(std::distance(waiters_.upper_bound(now), waiters_.end()));
}

TimerId FakeClock::Schedule(Instant at, std::function<void()> fn) {
  std::lock_guard lk(mu_);
  TimerId id = nextId_++;
  timers_.emplace(at, std::make_pair(id, std::move(fn)));
  return id;
}

bool FakeClock::Cancel(TimerId id) {
  std::lock_guard lk(mu_);
  return eraseTimer(timers_, id);
}

// Time stops at each due timer on the way. Advancing 10 s with a timer due in 3 s runs its
// callback at 3 s, then ends at 10 s. The map is read afresh each round, so a timer that a
// callback adds at or before the target also runs in this call.
void FakeClock::Advance(Duration d) {
  std::unique_lock lk(mu_);
  const Instant target = Instant(std::chrono::hours(1) + SatAdd(offset_, d));
  while (!timers_.empty() && timers_.begin()->first <= target) {
    auto first = timers_.begin();
    // A timer scheduled for a moment already past must not turn time back, hence the max.
    offset_ = std::max(offset_, first->first.time_since_epoch() - std::chrono::hours(1));
    {
      auto fn = std::move(first->second.second);
      timers_.erase(first);
      lk.unlock();
      fn();
    }  // fn's captures go before the lock is taken again: their destructors may cancel timers
    lk.lock();
  }
  offset_ = target.time_since_epoch() - std::chrono::hours(1);
}

size_t FakeClock::PendingTimers() const {
  std::lock_guard lk(mu_);
  return timers_.size();
}

}  // namespace base
