#include "support/polling/tasks.h"

#include <utility>

namespace polling {

Tasks::~Tasks() {
  Join();
  std::lock_guard<std::mutex> lock(mu_);
  for (std::thread& t : threads_) {
    if (t.joinable()) t.detach();  // only the caller's own is left
  }
}

void Tasks::release(const std::shared_ptr<State>& state) {
  if (state->Running.fetch_sub(1) == 1) state->Stopped->Close();
}

void Tasks::Run(std::function<void()> task) {
  Hold();
  std::lock_guard<std::mutex> lock(mu_);
  // The thread keeps the state alive itself: the signal's callbacks may let the set go.
  threads_.emplace_back([state = state_, task = std::move(task)] {
    task();
    release(state);
  });
}

void Tasks::Hold() { state_->Running.fetch_add(1); }

void Tasks::Release() {
  // A copy: the signal's callbacks may let the set go, and its state with it.
  std::shared_ptr<State> state = state_;
  release(state);
}

void Tasks::Join() {
  std::lock_guard<std::mutex> joining(joinMu_);
  while (true) {
    std::thread* next = nullptr;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (std::thread& t : threads_) {
        if (t.joinable() && t.get_id() != std::this_thread::get_id()) {
          next = &t;
          break;
        }
      }
    }
    // Not under mu_: a task may start another while it is being waited for.
    if (!next) return;
    next->join();
  }
}

}  // namespace polling
