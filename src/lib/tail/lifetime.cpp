/*
 * Takes a follower from alive through dying to dead under one mutex and condition variable. Kill
 * only begins the end; Wait returns after Done alone.
 */
#include "lib/tail/lifetime.h"

#include <utility>

namespace tail {

void Lifetime::Kill(std::optional<base::Error> reason) {
  std::lock_guard<std::mutex> lock(mu_);
  dying_.store(true, std::memory_order_release);
  if (!reason_ && reason) reason_ = std::move(reason);
  Wake();
}

void Lifetime::Wake() {
  cv_.notify_all();
  // Emptied before the call so that it runs once; Kill holds the mutex here, so the callback must
  // not lock it.
  if (wake_) std::exchange(wake_, nullptr)();
}

std::optional<base::Error> Lifetime::Err() const {
  std::lock_guard<std::mutex> lock(mu_);
  return reason_;
}

void Lifetime::Done() {
  std::lock_guard<std::mutex> lock(mu_);
  dying_.store(true, std::memory_order_release);
  dead_ = true;
  wake_ = nullptr;
  cv_.notify_all();
}

std::optional<base::Error> Lifetime::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return dead_; });
  return reason_;
}

bool Lifetime::WaitFor(std::unique_lock<std::mutex>& lock, base::Instant until,
                       const std::function<bool()>& pred) {
  auto ready = [&] { return DyingLocked() || pred(); };
  if (until == base::kForever) {
    cv_.wait(lock, ready);
  } else {
    GetClock().WaitUntil(cv_, lock, until, ready);
  }
  // Tested again, since dying or the deadline also ends the wait.
  return pred();
}

}  // namespace tail
