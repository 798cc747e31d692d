// Event: a settable stop flag with timed waits. Poll loops wait on one between polls, so that a
// stop is seen at once during a wait and after the poll in progress otherwise.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/clock.h"

namespace utils {

class Event {
 public:
  // Starts clear. Waits are timed on `clock`, so tests can run hours of polling on a FakeClock.
  explicit Event(base::Clock& clock = base::Clock::Real()) : clock_(clock) {}
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Sets the flag and releases every current waiter; setting it again changes nothing.
  void Set();
  // Clears the flag; waiters already released stay released.
  void Clear();
  // Never blocks.
  bool IsSet() const { return v_.load(std::memory_order_acquire); }
  // Waits until the flag is set.
  void Wait();
  // True when the flag was set within d (at once when it already is), false when d passed first.
  bool WaitFor(base::Duration d);

 private:
  base::Clock& clock_;
  std::mutex m_;
  std::condition_variable c_;
  std::atomic<bool> v_{false};
  // Counts Set calls, so that a waiter released by a Set stays released even when a Clear
  // follows before it wakes.
  uint64_t generation_ = 0;
};

// Events are shared by their owner's tasks.
inline std::shared_ptr<Event> NewEvent(base::Clock& clock = base::Clock::Real()) {
  return std::make_shared<Event>(clock);
}

}  // namespace utils
