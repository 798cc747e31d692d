// Tasks: the threads of an adapter's collection and the stopped signal that the last of them
// raises. A count can also be held without a thread, such as while tasks are being started or
// by a part whose thread is its own, so that the signal waits for it as well.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "base/signal.h"

namespace polling {

class Tasks {
 public:
  // Starts with one count held: the signal closes only once Release gives it back.
  Tasks() = default;
  // Joins the threads. One of them may be the thread that lets the set go (its task ended
  // and the stopped signal's callbacks dropped the owner): that one is left to run out, since
  // it touches nothing of the set any more.
  ~Tasks();
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;

  // Runs the task on a thread of its own, counted until it returns.
  void Run(std::function<void()> task);
  void Hold();
  // The last count given back closes the signal.
  void Release();
  const std::shared_ptr<base::Signal>& Stopped() const { return state_->Stopped; }
  // Joins every thread but the caller's own.
  void Join();

 private:
  struct State {
    std::atomic<int64_t> Running{1};
    std::shared_ptr<base::Signal> Stopped = base::Signal::Make();
  };
  static void release(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::mutex joinMu_;  // one Join at a time
  std::mutex mu_;      // over threads_, whose elements stay where they are as it grows
  std::list<std::thread> threads_;
};

}  // namespace polling
