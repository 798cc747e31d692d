// WorkerPool: a few threads that run jobs for one owner. A thread is started only when a job
// finds every thread busy, up to a bound; below the bound no job waits for another to end.
// A thread left idle for `idle` ends, so how many threads the owner holds follows its present
// load, not the busiest moment of its past. The destructor runs every job posted, then joins
// the threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace base {

class WorkerPool {
 public:
  static constexpr std::chrono::milliseconds kIdle{2000};

  explicit WorkerPool(size_t maxThreads, std::chrono::milliseconds idle = kIdle);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs job on an idle thread, a new one, or, with all `maxThreads` busy, the first to finish.
  // Jobs may post further jobs, also while the pool is being destroyed. Never blocks on a
  // thread, so it may be called under the caller's own locks.
  void Post(std::function<void()> job);

  // The threads it holds now, busy or idle.
  size_t Threads();

 private:
  void run();
  // [mu_ held] Takes the calling thread out of threads_; returns the one that ended before it,
  // for the caller to join once the lock is released.
  std::thread retire();

  const size_t max_;
  const std::chrono::milliseconds idle_time_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  size_t idle_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
  // The last thread to end for want of work: each one joins the one before it, and the
  // destructor the last, so no ended thread waits long to be joined and none joins itself.
  std::thread retired_;
};

}  // namespace base
