/*
 * Writes text to standard output or error, looping over partial writes until all is out or a write
 * fails.
 */
#include "os/stdio.h"

#include <unistd.h>

#include <mutex>

#include "os/posix/sys_error.h"

namespace os {
namespace {

// Both descriptors share this lock, so their texts stay whole even on one terminal.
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

void WriteStdout(std::string_view text) { writeWhole(STDOUT_FILENO, text); }
void WriteStderr(std::string_view text) { writeWhole(STDERR_FILENO, text); }

}  // namespace os
