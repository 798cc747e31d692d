// An eventfd that a callback can raise to wake a poll, for waits that a Context must cut short.
#pragma once

#include "base/context.h"
#include "base/expected.h"

namespace os::posix {

class WakeFd {
 public:
  WakeFd();
  ~WakeFd();
  WakeFd(const WakeFd&) = delete;
  WakeFd& operator=(const WakeFd&) = delete;

  bool Ok() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  // Async-signal-safe and callable from any thread.
  void Notify() const;

 private:
  int fd_;
};

// Waits until `fd` is readable or ctx is done: true when readable, the context's error when it
// ended the wait, another error when polling failed.
base::Expected<bool> WaitReadable(int fd, const base::Context& ctx);

}  // namespace os::posix
