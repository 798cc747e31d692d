// Time as the rest of the system sees it. Everything that reads the time or waits does so
// through a Clock, so that tests can put in a FakeClock and advance an hour in a moment.
// Durations are signed nanoseconds; arithmetic on them saturates instead of wrapping.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace base {

using Duration = std::chrono::nanoseconds;
using Instant = std::chrono::time_point<std::chrono::steady_clock, Duration>;
using SysTime = std::chrono::time_point<std::chrono::system_clock, Duration>;

inline constexpr Duration kMaxDuration = Duration::max();
inline constexpr Instant kForever = Instant::max();

// Saturating arithmetic: a huge timeout or back-off never wraps into the past.
Duration SatAdd(Duration a, Duration b);
Duration SatMul(Duration d, int64_t factor);
Instant SatAdd(Instant t, Duration d);

using TimerId = uint64_t;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SysTime Now() const = 0;
  virtual Instant Steady() const = 0;

  // With `lock` held on entry, waits on `cv` until pred() holds or the clock reaches
  // `deadline`; returns pred(). Callers notify `cv` when pred may have changed.
  virtual bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                         Instant deadline, const std::function<bool()>& pred) const = 0;

  // Runs fn once when the clock reaches `at`, on the clock's timer thread (real clock) or
  // inside Advance (fake clock). fn must be quick and must not call Cancel on its own id.
  virtual TimerId Schedule(Instant at, std::function<void()> fn) = 0;
  // True when the timer was still pending and will now never run.
  virtual bool Cancel(TimerId id) = 0;

  // The process's real clock; its timers share one thread.
  static Clock& Real();
};

// A clock that moves only when told. Waits poll in short real steps so that they see an
// Advance made from any thread without sharing the waiter's lock.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(SysTime start = SysTime(std::chrono::seconds(1767225600)));
  SysTime Now() const override;
  Instant Steady() const override;
  bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Instant deadline,
                 const std::function<bool()>& pred) const override;
  TimerId Schedule(Instant at, std::function<void()> fn) override;
  bool Cancel(TimerId id) override;

  // Moves time forward, running every timer that falls due, in order of due time.
  void Advance(Duration d);
  // Number of timers pending; lets a test wait until a worker has armed its wait.
  size_t PendingTimers() const;
  // Number of threads blocked in WaitUntil whose deadline is still ahead; lets a test move time
  // only once a worker waits, and not again before a worker that time released has run.
  size_t Waiting() const;

 private:
  mutable std::mutex mu_;
  Duration offset_{0};
  SysTime start_;
  TimerId nextId_ = 1;
  std::multimap<Instant, std::pair<TimerId, std::function<void()>>> timers_;
  // Deadlines of the threads in WaitUntil. One that Advance has passed no longer counts as
  // waiting, though its thread may not have woken yet: on a loaded machine that takes a while.
  mutable std::multiset<Instant> waiters_;
};

}  // namespace base
