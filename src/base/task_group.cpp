/*
 * Runs each function on its own thread and lists the threads under one mutex. Joins happen only on
 * threads already taken off the list, so waiting never holds up Start.
 */
#include "base/task_group.h"

namespace base {

void TaskGroup::Start(std::function<void()> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard<std::mutex> lock(mu_);
  tasks_.push_back({std::thread([fn = std::move(fn), done] {
                      fn();
                      done->store(true);
                    }),
                    done});
}

void TaskGroup::Reap() {
  std::list<Task> ended;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      auto next = std::next(it);
      if (it->done->load()) ended.splice(ended.end(), tasks_, it);
      it = next;
    }
  }
  for (Task& t : ended) t.thread.join();
}

void TaskGroup::JoinAll() {
  // A task being joined may itself call Start, so the list is looked at again until it is empty.
  for (;;) {
    std::list<Task> all;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (tasks_.empty()) return;
      all.swap(tasks_);
    }
    for (Task& t : all) t.thread.join();
  }
}

}  // namespace base
