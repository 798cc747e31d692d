/*
 * Reads standard input in a way that another thread can cut short. Cancel sets a flag and then
 * writes one byte to a pipe that Read polls together with the input. Nothing reads that byte back,
 * so the pipe stays readable and cancellation is permanent.
 */
#include "os/stdin.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/context.h"

namespace os {

// A read waits in poll() beside a pipe that Cancel writes to.
struct StdinReader::Impl {
  int wake[2] = {-1, -1};
  std::atomic<bool> cancelled{false};
};

base::Expected<std::unique_ptr<StdinReader>> StdinReader::Open() {
  std::unique_ptr<StdinReader> r(new StdinReader());
  r->impl_ = std::make_unique<Impl>();
  if (pipe2(r->impl_->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    return base::Errorf("pipe: {}", std::strerror(errno));
  }
  return r;
}

StdinReader::~StdinReader() {
  if (!impl_) return;
  for (int fd : impl_->wake) {
    if (fd >= 0) close(fd);
  }
}

base::Expected<size_t> StdinReader::Read(char* buf, size_t n) {
  for (;;) {
    if (impl_->cancelled.load()) return base::Error(base::ErrCancelled);
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {impl_->wake[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return base::Error(fmt::format("poll: {}", std::strerror(errno)), base::ErrorKind::kIO);
    }
    // Cancellation is tested before the input: when both are ready, the call returns ErrCancelled
    // and leaves the input unread.
    if (fds[1].revents != 0 || impl_->cancelled.load()) return base::Error(base::ErrCancelled);
    // A hang-up without data counts as ready too, so read() gets to report the end as 0.
    if (fds[0].revents == 0) continue;
    const ssize_t got = read(STDIN_FILENO, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR || errno == EAGAIN) continue;
    return base::Error(fmt::format("read /dev/stdin: {}", std::strerror(errno)),
                       base::ErrorKind::kIO);
  }
}

void StdinReader::Cancel() {
  if (impl_->cancelled.exchange(true)) return;
  const char one = 1;
  // A full pipe already wakes every reader; nothing is lost when this write fails.
  [[maybe_unused]] ssize_t ignored = write(impl_->wake[1], &one, 1);
}

}  // namespace os
