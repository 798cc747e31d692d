#include "os/crash.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <typeinfo>

#include "os/posix/sys_error.h"

namespace os {
namespace {

// Everything the handlers touch is set up in advance: they run when the heap or a lock may
// be broken, so they only format into stack buffers and call write().
std::atomic<int> gFd{-1};
std::atomic<long> gCrashingThread{0};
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

// A report line in a fixed buffer: texts and numbers appended without allocating.
class Line {
 public:
  Line& Text(const char* s) {
    while (*s != '\0' && len_ < sizeof buf_) buf_[len_++] = *s++;
    return *this;
  }
  Line& Dec(unsigned long v) {
    char d[24];
    int i = 0;
    do d[i++] = static_cast<char>('0' + v % 10);
    while ((v /= 10) != 0);
    while (i > 0 && len_ < sizeof buf_) buf_[len_++] = d[--i];
    return *this;
  }
  Line& Hex(uintptr_t v) {
    Text("0x");
    char d[20];
    int i = 0;
    do d[i++] = "0123456789abcdef"[v & 15];
    while ((v >>= 4) != 0);
    while (i > 0 && len_ < sizeof buf_) buf_[len_++] = d[--i];
    return *this;
  }
  void Emit() const {
    writeAll(STDERR_FILENO, buf_, len_);
    const int fd = gFd.load();
    if (fd >= 0) writeAll(fd, buf_, len_);
  }

 private:
  char buf_[1024];
  size_t len_ = 0;
};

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
  Line()
      .Text("\nstack trace of thread ")
      .Dec(static_cast<unsigned long>(::syscall(SYS_gettid)))
      .Text(":\n")
      .Emit();
  if (n > skip) {
    ::backtrace_symbols_fd(frames + skip, n - skip, STDERR_FILENO);
    const int fd = gFd.load();
    if (fd >= 0) ::backtrace_symbols_fd(frames + skip, n - skip, fd);
  }
}

// Only the first thread to fail writes; a second failure on that same thread (inside the
// report) or on any other thread waits for, or leads straight to, the default action.
bool claimReport() {
  const long self = ::syscall(SYS_gettid);
  long expected = 0;
  if (gCrashingThread.compare_exchange_strong(expected, self)) return true;
  if (expected == self) return false;
  for (;;) ::pause();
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
  if (claimReport()) {
    Line l;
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
  if (claimReport()) {
    Line l;
    l.Text("fatal error: ");
    // Naming the exception needs the heap; by now that is a fair risk to take.
    if (const std::type_info* t = abi::__cxa_current_exception_type()) {
      int status = 0;
      char* name = abi::__cxa_demangle(t->name(), nullptr, nullptr, &status);
      l.Text("uncaught exception of type ").Text(status == 0 && name != nullptr ? name : t->name());
      std::free(name);
      try {
        std::rethrow_exception(std::current_exception());
      } catch (const std::exception& e) {
        l.Text(": ").Text(e.what());
      } catch (...) {
      }
    } else {
      l.Text("terminate called without an active exception");
    }
    l.Text("\n").Emit();
    emitStack(1);
  }
  dieWith(SIGABRT);
}

}  // namespace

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
