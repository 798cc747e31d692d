#include "os/crash.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <new>

#include "os/crash_text.h"
#include "os/posix/sys_error.h"

namespace os {
namespace {

// Everything the handlers touch is set up in advance: they run when the heap or a lock may
// be broken, so they only format into stack buffers and call write().
std::atomic<int> gFd{-1};
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int kMaxFrames = 128;
// Room for the handler on a thread whose own stack has overflowed (the main thread's too).
constexpr size_t kAltStackSize = 64 * 1024;
// Set once the handlers are installed: from then on every new thread gets a spare stack.
std::atomic<bool> gAltStacks{false};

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

// A new thread's own spare stack for the handler, made as it starts and released as it ends
// (also when it ends by pthread_exit or cancellation, which unwind through this frame). A thread
// that already has one (the sanitizers give each thread theirs) keeps it.
class ThreadAltStack {
 public:
  ThreadAltStack() {
    stack_t current = {};
    if (::sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) return;
    void* mem = ::mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mem == MAP_FAILED) return;
    stack_t ss = {};
    ss.ss_sp = mem;
    ss.ss_size = kAltStackSize;
    if (::sigaltstack(&ss, nullptr) != 0) {
      ::munmap(mem, kAltStackSize);
      return;
    }
    mem_ = mem;
  }
  ~ThreadAltStack() {
    if (mem_ == nullptr) return;
    stack_t off = {};
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
    ::munmap(mem_, kAltStackSize);
  }
  ThreadAltStack(const ThreadAltStack&) = delete;
  ThreadAltStack& operator=(const ThreadAltStack&) = delete;

 private:
  void* mem_ = nullptr;
};

struct ThreadStart {
  void* (*Routine)(void*);
  void* Arg;
};

void* startWithAltStack(void* p) {
  const ThreadStart start = *static_cast<ThreadStart*>(p);
  delete static_cast<ThreadStart*>(p);
  ThreadAltStack alt;
  return start.Routine(start.Arg);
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
  static char altStack[kAltStackSize];
  stack_t ss = {};
  ss.ss_sp = altStack;
  ss.ss_size = sizeof altStack;
  ::sigaltstack(&ss, nullptr);

  gAltStacks = true;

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

// Every thread of the process starts here, whoever makes it (std::thread, the event loops,
// libraries): the executable's definition comes before the C library's for every caller, which
// is how a stack overflow on any thread, not only the main one, still leaves its report.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                              void* (*routine)(void*), void* arg) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto next = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
  if (next == nullptr) return EAGAIN;
  if (!os::gAltStacks.load(std::memory_order_relaxed)) return next(thread, attr, routine, arg);
  auto* start = new (std::nothrow) os::ThreadStart{routine, arg};
  if (start == nullptr) return next(thread, attr, routine, arg);
  const int rc = next(thread, attr, os::startWithAltStack, start);
  if (rc != 0) delete start;
  return rc;
}
