#include "os/stdio.h"

#include <unistd.h>

#include <mutex>

#include "os/posix/sys_error.h"
#include "os/posix/wake_fd.h"

namespace os {
namespace {

std::mutex& outputLock() {
  static std::mutex mu;
  return mu;
}

void writeWhole(int fd, std::string_view text) {
  std::lock_guard lock(outputLock());
  while (!text.empty()) {
    const ssize_t n = posix::RetryEINTR([&] { return ::write(fd, text.data(), text.size()); });
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

base::Expected<size_t> ReadStdin(const base::Context& ctx, char* buf, size_t n) {
  TRY(posix::WaitReadable(STDIN_FILENO, ctx));
  const ssize_t got = posix::RetryEINTR([&] { return ::read(STDIN_FILENO, buf, n); });
  if (got < 0) return posix::SysError("read /dev/stdin");
  return static_cast<size_t>(got);
}

void WriteStdout(std::string_view text) { writeWhole(STDOUT_FILENO, text); }
void WriteStderr(std::string_view text) { writeWhole(STDERR_FILENO, text); }

}  // namespace os
