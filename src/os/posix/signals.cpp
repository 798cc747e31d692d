#include "os/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "os/posix/sys_error.h"
#include "os/posix/wake_fd.h"

namespace os {
namespace {

// The handler writes the signal number into this pipe; waiters read it. Both ends stay open
// for the life of the process.
std::atomic<int> gWriteEnd{-1};
int gReadEnd = -1;

void onStopSignal(int sig) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(sig);
  ssize_t rc = ::write(gWriteEnd.load(std::memory_order_relaxed), &b, 1);
  (void)rc;  // a full pipe already holds a pending request
  errno = saved;
}

std::mutex gMu;
bool gCaught = false;  // under gMu

base::Expected<void> preparedLocked() {
  if (gWriteEnd.load() >= 0) return {};
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return posix::SysError("pipe");
  gReadEnd = fds[0];
  gWriteEnd.store(fds[1]);
  return {};
}

}  // namespace

base::Expected<void> PrepareStopRequests() {
  std::lock_guard lock(gMu);
  return preparedLocked();
}

base::Expected<void> CatchStopRequests() {
  std::lock_guard lock(gMu);
  if (gCaught) return {};
  TRY(preparedLocked());
  struct sigaction sa = {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM}) {
    if (::sigaction(sig, &sa, nullptr) != 0) return posix::SysError("sigaction");
  }
  gCaught = true;
  return {};
}

std::optional<StopRequest> WaitForStopRequest(const base::Context& ctx) {
  if (gReadEnd < 0) {
    // Nothing was caught: only the context can end the wait.
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock lock(mu);
    ctx.Wait(cv, lock, [] { return false; });
    return std::nullopt;
  }
  for (;;) {
    unsigned char b = 0;
    if (::read(gReadEnd, &b, 1) == 1) {
      return b == SIGTERM ? StopRequest::kTerminate : StopRequest::kInterrupt;
    }
    auto ready = posix::WaitReadable(gReadEnd, ctx);
    if (!ready) return std::nullopt;
  }
}

void IgnoreBrokenPipes() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace os
