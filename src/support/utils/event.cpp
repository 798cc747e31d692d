/*
 * Set changes the flag under the mutex that waiters hold while testing it, so a Set cannot slip in
 * between a waiter's test and its sleep.
 */
#include "support/utils/event.h"

namespace utils {

void Event::Set() {
  {
    std::lock_guard<std::mutex> lock(m_);
    v_.store(true, std::memory_order_release);
    ++generation_;
  }
  c_.notify_all();
}

void Event::Clear() {
  std::lock_guard<std::mutex> lock(m_);
  v_.store(false, std::memory_order_release);
}

void Event::Wait() {
  std::unique_lock<std::mutex> lock(m_);
  const uint64_t seen = generation_;
  c_.wait(lock, [&] { return IsSet() || generation_ != seen; });
}

bool Event::WaitFor(base::Duration d) {
  std::unique_lock<std::mutex> lock(m_);
  if (IsSet()) return true;
  const uint64_t seen = generation_;
  // One fixed deadline, saturated for a huge d, keeps early wake-ups from lengthening the wait.
  const base::Instant until = base::SatAdd(clock_.Steady(), d);
  return clock_.WaitUntil(c_, lock, until, [&] { return IsSet() || generation_ != seen; });
}

}  // namespace utils
