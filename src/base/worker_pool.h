// WorkerPool: a few threads that run jobs for one owner. A thread is started only when a job
// finds every thread busy, up to a bound; below the bound no job waits for another to end.
// The destructor runs every job posted, then joins the threads.
#pragma once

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
  explicit WorkerPool(size_t maxThreads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs job on an idle thread, a new one, or, with all `maxThreads` busy, the first to finish.
  // Jobs may post further jobs, also while the pool is being destroyed.
  void Post(std::function<void()> job);

 private:
  void run();

  const size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  size_t idle_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace base
