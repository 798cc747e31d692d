#include "os/crash.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <exception>

#include "os/crash_text.h"
#include "os/posix/sys_error.h"

namespace os {
namespace {

// Everything the handlers touch is set up in advance: they run when the heap or a lock may
// be broken, so they only format into stack buffers and call write().
std::atomic<int> gFd{-1};
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int kMaxFrames = 128;

void writeAll(int fd, const char* s, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, s, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    s += w;
    n -= static_cast<size_t>(w);
  }
}

const char* signalName(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV: segmentation violation";
    case SIGBUS:
      return "SIGBUS: bus error";
    case SIGFPE:
      return "SIGFPE: floating-point exception";
    case SIGILL:
      return "SIGILL: illegal instruction";
    case SIGABRT:
      return "SIGABRT: abort";
    default:
      return "fatal signal";
  }
}

void emitStack(int skip) {
  void* frames[kMaxFrames];
  const int n = ::backtrace(frames, kMaxFrames);
  crash::EmitStackHeading();
  if (n > skip) {
    ::backtrace_symbols_fd(frames + skip, n - skip, STDERR_FILENO);
    const int fd = gFd.load();
    if (fd >= 0) ::backtrace_symbols_fd(frames + skip, n - skip, fd);
  }
}

void dieWith(int sig) {
  struct sigaction sa = {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  ::sigaction(sig, &sa, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

void onFatalSignal(int sig, siginfo_t* info, void*) {
  if (crash::ClaimReport()) {
    crash::Line l;
    l.Text("fatal error: signal ")
        .Dec(static_cast<unsigned long>(sig))
        .Text(" (")
        .Text(signalName(sig))
        .Text(")");
    if (sig != SIGABRT) l.Text(" at address ").Hex(reinterpret_cast<uintptr_t>(info->si_addr));
    l.Text(", code ").Dec(static_cast<unsigned long>(info->si_code)).Text("\n").Emit();
    emitStack(1);
  }
  dieWith(sig);
}

void onTerminate() {
  if (crash::ClaimReport()) {
    crash::EmitUncaught();
    emitStack(1);
  }
  dieWith(SIGABRT);
}

}  // namespace

namespace crash {

void Write(const char* s, size_t n) {
  writeAll(STDERR_FILENO, s, n);
  const int fd = gFd.load();
  if (fd >= 0) writeAll(fd, s, n);
}

uint64_t CurrentThreadID() { return static_cast<uint64_t>(::syscall(SYS_gettid)); }

void WaitForever() {
  for (;;) ::pause();
}

}  // namespace crash

base::Expected<void> InstallCrashHandler(const std::string& path) {
  const int fd =
      posix::RetryEINTR([&] { return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC); });
  if (fd < 0) return posix::SysError("open " + path);
  const int old = gFd.exchange(fd);
  if (old >= 0) ::close(old);

  // backtrace() loads its unwinder on first use, which is unsafe inside a signal handler.
  void* warm[2];
  ::backtrace(warm, 2);

  // A stack overflow leaves no stack to run the handler on; give this thread a spare one.
  static char altStack[64 * 1024];
  stack_t ss = {};
  ss.ss_sp = altStack;
  ss.ss_size = sizeof altStack;
  ::sigaltstack(&ss, nullptr);

  struct sigaction sa = {};
  sa.sa_sigaction = onFatalSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  for (int sig : kFatalSignals) {
    if (::sigaction(sig, &sa, nullptr) != 0) return posix::SysError("sigaction");
  }
  std::set_terminate(onTerminate);
  return {};
}

}  // namespace os
