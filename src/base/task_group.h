// Threads that are joined when they have ended, or all at once.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace base {

class TaskGroup {
 public:
  ~TaskGroup() { JoinAll(); }
  void Start(std::function<void()> fn);
  void Reap();
  void JoinAll();

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::list<Task> tasks_;
};

}  // namespace base
