#include "support/utils/stop_blocked_producers.h"

#include <mutex>
#include <optional>

namespace utils {

struct ProducerWatchdog::State {
  base::Clock* clock = nullptr;
  std::mutex mu;  // held while the action runs, so Stop waits for a firing in progress
  bool stopped = false;
  std::function<void()> fire;
  std::optional<base::TimerId> timer;
};

ProducerWatchdog& ProducerWatchdog::operator=(ProducerWatchdog&& other) noexcept {
  if (this != &other) {
    Stop();
    state_ = std::move(other.state_);
  }
  return *this;
}

ProducerWatchdog ProducerWatchdog::Arm(base::Clock& clock, base::Duration delay,
                                       std::function<void()> fire) {
  ProducerWatchdog dog;
  dog.state_ = std::make_shared<State>();
  dog.state_->clock = &clock;
  dog.state_->fire = std::move(fire);
  std::weak_ptr<State> weak = dog.state_;
  const base::TimerId id = clock.Schedule(base::SatAdd(clock.Steady(), delay), [weak] {
    std::shared_ptr<State> s = weak.lock();
    if (!s) return;
    std::lock_guard<std::mutex> lock(s->mu);
    if (s->stopped) return;
    s->stopped = true;
    s->fire();
  });
  std::lock_guard<std::mutex> lock(dog.state_->mu);
  dog.state_->timer = id;
  return dog;
}

void ProducerWatchdog::Stop() {
  if (!state_) return;
  std::optional<base::TimerId> timer;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->stopped = true;
    timer = state_->timer;
  }
  if (timer) state_->clock->Cancel(*timer);
  state_.reset();
}

}  // namespace utils
