#include "os/limits.h"

#include <sys/resource.h>

#include "os/posix/sys_error.h"

namespace os {

base::Expected<uint64_t> RaiseOpenFileLimit() {
  rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return posix::SysError("getrlimit");
  if (rl.rlim_cur < rl.rlim_max) {
    const rlim_t old = rl.rlim_cur;
    rl.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) {
      // An unlimited hard limit is refused by Linux, whose ceiling is fs.nr_open.
      rl.rlim_cur = old;
      return posix::SysError("setrlimit");
    }
  }
  return static_cast<uint64_t>(rl.rlim_cur);
}

}  // namespace os
