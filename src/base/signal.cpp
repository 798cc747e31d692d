/*
 * Guards a one-way closed flag with a mutex and wakes waiters through a condition variable.
 */
#include "base/signal.h"

namespace base {

void Signal::Close() {
  std::vector<std::function<void()>> run;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    // Taken out under the lock but run after it is released, so a callback can use this signal
    // without deadlock.
    run.swap(callbacks_);
  }
  cv_.notify_all();
  for (auto& fn : run) fn();
}

bool Signal::IsClosed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

bool Signal::Wait(const Context& ctx) const {
  std::unique_lock lk(mu_);
  return ctx.Wait(cv_, lk, [this] { return closed_; });
}

bool Signal::WaitFor(Duration d, const Context& ctx) const {
  std::unique_lock lk(mu_);
  return ctx.Wait(
      cv_, lk, [this] { return closed_; }, SatAdd(ctx.GetClock().Steady(), d));
}

void Signal::OnClose(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    if (!closed_) {
      callbacks_.push_back(std::move(fn));
      return;
    }
  }
  // Already closed: Close will not look at callbacks_ again, so fn runs here, outside the lock.
  fn();
}

}  // namespace base
