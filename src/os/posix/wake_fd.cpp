#include "os/posix/wake_fd.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "os/posix/sys_error.h"

namespace os::posix {

WakeFd::WakeFd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

WakeFd::~WakeFd() {
  if (fd_ >= 0) ::close(fd_);
}

void WakeFd::Notify() const {
  const uint64_t one = 1;
  ssize_t rc = ::write(fd_, &one, sizeof one);
  (void)rc;  // a full counter already wakes the poll
}

base::Expected<bool> WaitReadable(int fd, const base::Context& ctx) {
  if (ctx.Done()) return *ctx.Err();
  WakeFd wake;
  if (!wake.Ok()) return SysError("eventfd");
  const base::Subscription sub = ctx.OnDone([&wake] { wake.Notify(); });
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake.Fd(), POLLIN, 0}};
  for (;;) {
    const int rc = ::poll(fds, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return SysError("poll");
    // Hang-up and errors count as readable: the read that follows reports them.
    if (fds[0].revents != 0) return true;
    if (fds[1].revents != 0) return *ctx.Err();
  }
}

}  // namespace os::posix
