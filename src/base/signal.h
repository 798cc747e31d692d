// Signal: a one-shot notification that closes once and stays closed, like a stopped flag that
// several parties wait for. Waiting takes a Context, and OnClose lets one thread watch many
// signals without a thread each.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/context.h"

namespace base {

class Signal {
 public:
  static std::shared_ptr<Signal> Make() { return std::make_shared<Signal>(); }

  // Closes the signal; later calls do nothing. Runs the OnClose callbacks on this thread.
  void Close();
  bool IsClosed() const;
  // Waits until closed or ctx is done; true when closed.
  bool Wait(const Context& ctx = Context()) const;
  // Waits at most d; true when closed.
  bool WaitFor(Duration d, const Context& ctx = Context()) const;
  // Runs fn once when the signal closes (at once when it already has).
  void OnClose(std::function<void()> fn);

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool closed_ = false;
  std::vector<std::function<void()>> callbacks_;
};

}  // namespace base
