// Wake: a one-shot signal that several waiters share. Whoever changes state that a waiter may
// be blocked on fires the current one and forgets it; a waiter takes the current one under its
// owner's lock, releases that lock and waits, so no change between check and wait is missed.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/clock.h"

namespace vrxclient {

class Wake {
 public:
  void Fire() {
    {
      std::lock_guard lk(mu_);
      fired_ = true;
    }
    cv_.notify_all();
  }
  // True when fired before `deadline`.
  bool WaitUntil(const base::Clock& clock, base::Instant deadline) {
    std::unique_lock lk(mu_);
    return clock.WaitUntil(cv_, lk, deadline, [this] { return fired_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool fired_ = false;
};

// Fires and forgets the wake held in `slot`, if any.
inline void FireWake(std::shared_ptr<Wake>& slot) {
  if (slot) {
    slot->Fire();
    slot.reset();
  }
}

}  // namespace vrxclient
