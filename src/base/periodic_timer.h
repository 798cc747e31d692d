// PeriodicTimer: runs a function every so often on a clock's shared timer, so that nothing
// periodic needs a thread of its own. The next run is armed when one has finished, so a slow
// run delays the ones after it rather than piling them up.
#pragma once

#include <functional>
#include <memory>

#include "base/clock.h"

namespace base {

class PeriodicTimer {
 public:
  PeriodicTimer() = default;  // runs nothing
  // The first run comes `every` from now.
  PeriodicTimer(Clock& clock, Duration every, std::function<void()> fn);
  PeriodicTimer(PeriodicTimer&&) noexcept = default;
  PeriodicTimer& operator=(PeriodicTimer&& other) noexcept;
  ~PeriodicTimer() { Stop(); }

  // Once Stop has returned, fn neither runs nor will run; a run under way is waited for, so
  // Stop must not be called from fn. Stopping twice is harmless.
  void Stop();

 private:
  struct State;
  static void arm(const std::shared_ptr<State>& s);
  std::shared_ptr<State> state_;
};

}  // namespace base
