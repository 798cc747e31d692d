// The lifetime of one follower: alive until killed, then dying with a reason, then dead. Its
// lock and condition are shared with the follower's change signals, so one wait sees a change,
// a kill and a deadline alike.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

#include "base/clock.h"
#include "base/error.h"

namespace tail {

// The follower's own way out: it ends without an error.
inline constexpr base::ErrorId ErrStop{"tail should now stop"};
// The reason StopAtEOF gives.
inline constexpr base::ErrorId ErrStopAtEOF{"tail: stop at eof"};

class Lifetime {
 public:
  // The first kill makes the lifetime dying. A reason is kept only while none is stored, so a
  // later kill never replaces an earlier error.
  void Kill(std::optional<base::Error> reason);
  // Read without the lock: the follower asks before every line.
  bool Dying() const { return dying_.load(std::memory_order_acquire); }
  // The same, for a caller that holds Mutex().
  bool DyingLocked() const { return dying_.load(std::memory_order_relaxed); }
  // The stored reason; none while alive or after a kill without one.
  std::optional<base::Error> Err() const;
  // Kills without a reason and marks the lifetime dead.
  void Done();
  // Waits until dead and returns the reason.
  std::optional<base::Error> Wait();

  // Waits, holding `lock` on Mutex(), until pred(), dying or `until`; true when pred() holds.
  bool WaitFor(std::unique_lock<std::mutex>& lock, base::Instant until,
               const std::function<bool()>& pred);
  std::mutex& Mutex() { return mu_; }
  // Wakes every wait on this lifetime, and a parked consumer; callers hold Mutex() while
  // changing what they test.
  void Wake();
  // With Mutex() held: `wake` runs once, under Mutex(), at the next Wake or Kill, so that a
  // consumer that serves many followers need not wait on this one. Done drops it unrun.
  void Park(std::function<void()> wake) { wake_ = std::move(wake); }
  base::Clock& GetClock() const { return base::Clock::Real(); }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> dying_{false};  // written under mu_
  bool dead_ = false;
  std::optional<base::Error> reason_;
  std::function<void()> wake_;
};

}  // namespace tail
