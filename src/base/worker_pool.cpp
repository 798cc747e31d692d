#include "base/worker_pool.h"

#include <algorithm>

namespace base {

WorkerPool::WorkerPool(size_t maxThreads, std::chrono::milliseconds idle)
    : max_(maxThreads < 1 ? 1 : maxThreads), idle_time_(idle) {}

WorkerPool::~WorkerPool() {
  std::vector<std::thread> threads;
  std::thread retired;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
    retired = std::move(retired_);
  }
  cv_.notify_all();
  for (auto& t : threads) t.join();
  if (retired.joinable()) retired.join();
}

void WorkerPool::Post(std::function<void()> job) {
  std::lock_guard lock(mu_);
  jobs_.push_back(std::move(job));
  // Once stopping, only a job can post: its thread, still running, takes the new one too.
  if (idle_ < jobs_.size() && threads_.size() < max_ && !stopping_) {
    threads_.emplace_back([this] { run(); });
  } else {
    cv_.notify_one();
  }
}

size_t WorkerPool::Threads() {
  std::lock_guard lock(mu_);
  return threads_.size();
}

std::thread WorkerPool::retire() {
  const auto self = std::find_if(threads_.begin(), threads_.end(), [](const std::thread& t) {
    return t.get_id() == std::this_thread::get_id();
  });
  // Not found while stopping: the destructor holds this thread and joins it.
  if (self == threads_.end()) return {};
  std::thread before = std::move(retired_);
  retired_ = std::move(*self);
  threads_.erase(self);
  return before;
}

void WorkerPool::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    const bool woken =
        cv_.wait_for(lock, idle_time_, [this] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (!woken) {
      std::thread before = retire();
      lock.unlock();
      if (before.joinable()) before.join();
      return;
    }
    if (jobs_.empty()) return;
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // its captures go before the next wait
    lock.lock();
  }
}

}  // namespace base
