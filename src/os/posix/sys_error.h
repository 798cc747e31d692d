// Errors of system calls in the form users know: "open /x: no such file or directory".
#pragma once

#include <cerrno>
#include <string>
#include <string_view>

#include "base/error.h"

namespace os::posix {

// `what` is the operation and its subject ("open /x"); err an errno value.
base::Error SysError(std::string_view what, int err = errno);

// Runs a system call again while it is interrupted by a signal.
template <class F>
auto RetryEINTR(F f) {
  decltype(f()) rc;
  do {
    rc = f();
  } while (rc == -1 && errno == EINTR);
  return rc;
}

}  // namespace os::posix
