#include "base/periodic_timer.h"

#include <mutex>
#include <utility>

namespace base {

struct PeriodicTimer::State {
  State(Clock& c, Duration e, std::function<void()> f) : clock(c), every(e), fn(std::move(f)) {}
  Clock& clock;
  const Duration every;
  std::function<void()> fn;
  std::mutex mu;  // held while fn runs, so Stop waits for a run under way
  bool stopped = false;
  TimerId id = 0;
};

PeriodicTimer::PeriodicTimer(Clock& clock, Duration every, std::function<void()> fn)
    : state_(std::make_shared<State>(clock, every, std::move(fn))) {
  std::lock_guard<std::mutex> lock(state_->mu);
  arm(state_);
}

PeriodicTimer& PeriodicTimer::operator=(PeriodicTimer&& other) noexcept {
  if (this != &other) {
    Stop();
    state_ = std::move(other.state_);
  }
  return *this;
}

// With s->mu held. The timer holds only a weak reference: a timer that is gone or stopped
// does nothing when it fires.
void PeriodicTimer::arm(const std::shared_ptr<State>& s) {
  std::weak_ptr<State> weak = s;
  s->id = s->clock.Schedule(SatAdd(s->clock.Steady(), s->every), [weak] {
    std::shared_ptr<State> me = weak.lock();
    if (!me) return;
    std::lock_guard<std::mutex> lock(me->mu);
    if (me->stopped) return;
    me->fn();
    arm(me);
  });
}

void PeriodicTimer::Stop() {
  if (!state_) return;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->stopped = true;
    state_->clock.Cancel(state_->id);
  }
  state_.reset();
}

}  // namespace base
