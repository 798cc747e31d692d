#include "os/crash.h"

#include <windows.h>

#include <atomic>
#include <csignal>
#include <exception>

#include "os/crash_text.h"
#include "os/windows/win_error.h"

namespace os {
namespace {

// Everything the handlers touch is set up in advance: they run when the heap or a lock may be
// broken, so they format into stack buffers and call WriteFile.
std::atomic<HANDLE> gFile{INVALID_HANDLE_VALUE};
constexpr int kMaxFrames = 128;
// Stack kept in reserve on every thread for the handler, should the thread's own overflow.
constexpr ULONG kStackGuarantee = 64 * 1024;
// Set once the handlers are installed: from then on every new thread keeps the reserve.
std::atomic<bool> gGuarantee{false};

void reserveStack() {
  ULONG reserve = kStackGuarantee;
  ::SetThreadStackGuarantee(&reserve);
}

// Runs on every thread as it starts, whoever makes it, before its own code: the executable's
// TLS callbacks are called so for each new thread of the process.
void NTAPI onThreadEvent(PVOID, DWORD reason, PVOID) {
  if (reason == DLL_THREAD_ATTACH && gGuarantee.load(std::memory_order_relaxed)) reserveStack();
}

void writeAll(HANDLE h, const char* s, size_t n) {
  while (n > 0 && h != INVALID_HANDLE_VALUE && h != nullptr) {
    DWORD put = 0;
    if (!::WriteFile(h, s, static_cast<DWORD>(n), &put, nullptr) || put == 0) return;
    s += put;
    n -= put;
  }
}

const char* exceptionName(DWORD code) {
  switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:
      return "EXCEPTION_ACCESS_VIOLATION: access violation";
    case EXCEPTION_STACK_OVERFLOW:
      return "EXCEPTION_STACK_OVERFLOW: stack overflow";
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
      return "EXCEPTION_INT_DIVIDE_BY_ZERO: integer divide by zero";
    case EXCEPTION_ILLEGAL_INSTRUCTION:
      return "EXCEPTION_ILLEGAL_INSTRUCTION: illegal instruction";
    case EXCEPTION_IN_PAGE_ERROR:
      return "EXCEPTION_IN_PAGE_ERROR: in-page error";
    case EXCEPTION_PRIV_INSTRUCTION:
      return "EXCEPTION_PRIV_INSTRUCTION: privileged instruction";
    case EXCEPTION_DATATYPE_MISALIGNMENT:
      return "EXCEPTION_DATATYPE_MISALIGNMENT: misaligned data";
    default:
      return "unhandled exception";
  }
}

// One frame: its address and the module and offset it lies in. The offset is what to look up
// in the executable's symbol table (the build keeps it; DbgHelp cannot read MinGW's).
void emitFrame(int i, DWORD64 pc) {
  crash::Line l;
  l.Text("#").Dec(static_cast<uint64_t>(i)).Text(" ").Hex(pc);
  HMODULE module = nullptr;
  if (::GetModuleHandleExA(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCSTR>(pc), &module)) {
    char path[MAX_PATH];
    DWORD n = ::GetModuleFileNameA(module, path, sizeof path);
    if (n >= sizeof path) n = sizeof path - 1;  // a truncated name has no terminator
    path[n] = '\0';
    const char* name = path;
    for (DWORD k = 0; k < n; ++k) {
      if (path[k] == '\\' || path[k] == '/') name = path + k + 1;
    }
    l.Text(" ").Text(n > 0 ? name : "?").Text("+").Hex(pc - reinterpret_cast<DWORD64>(module));
  }
  l.Text("\n").Emit();
}

// Walks the stack from `ctx` with the unwind tables that every x64 image carries, so the
// trace starts at the faulting instruction rather than inside the handler.
void emitStack(CONTEXT ctx) {
  crash::EmitStackHeading();
  for (int i = 0; i < kMaxFrames && ctx.Rip != 0; ++i) {
    emitFrame(i, ctx.Rip);
    DWORD64 imageBase = 0;
    PRUNTIME_FUNCTION fn = ::RtlLookupFunctionEntry(ctx.Rip, &imageBase, nullptr);
    if (fn == nullptr) {
      // A leaf function: the return address is on top of the stack.
      ctx.Rip = *reinterpret_cast<DWORD64*>(ctx.Rsp);
      ctx.Rsp += 8;
      continue;
    }
    void* handlerData = nullptr;
    DWORD64 establisher = 0;
    ::RtlVirtualUnwind(UNW_FLAG_NHANDLER, imageBase, ctx.Rip, fn, &ctx, &handlerData, &establisher,
                       nullptr);
  }
}

void emitCurrentStack() {
  CONTEXT ctx;
  ::RtlCaptureContext(&ctx);
  emitStack(ctx);
}

LONG WINAPI onUnhandledException(EXCEPTION_POINTERS* ep) {
  if (crash::ClaimReport()) {
    const EXCEPTION_RECORD* rec = ep->ExceptionRecord;
    crash::Line l;
    l.Text("fatal error: exception ")
        .Hex(rec->ExceptionCode)
        .Text(" (")
        .Text(exceptionName(rec->ExceptionCode))
        .Text(") at address ")
        .Hex(reinterpret_cast<uint64_t>(rec->ExceptionAddress));
    if (rec->ExceptionCode == EXCEPTION_ACCESS_VIOLATION && rec->NumberParameters >= 2) {
      l.Text(rec->ExceptionInformation[0] == 0   ? ", reading address "
             : rec->ExceptionInformation[0] == 8 ? ", executing address "
                                                 : ", writing address ")
          .Hex(rec->ExceptionInformation[1]);
    }
    l.Text("\n").Emit();
    emitStack(*ep->ContextRecord);
  }
  // The system then ends the process with the exception's code, as it would have.
  return EXCEPTION_CONTINUE_SEARCH;
}

[[noreturn]] void dieAborted() {
  ::TerminateProcess(::GetCurrentProcess(), 3);
  for (;;) {
  }
}

void onAbort(int) {
  if (crash::ClaimReport()) {
    crash::Line().Text("fatal error: abort\n").Emit();
    emitCurrentStack();
  }
  dieAborted();
}

void onTerminate() {
  if (crash::ClaimReport()) {
    crash::EmitUncaught();
    emitCurrentStack();
  }
  dieAborted();
}

}  // namespace

namespace crash {

void Write(const char* s, size_t n) {
  writeAll(::GetStdHandle(STD_ERROR_HANDLE), s, n);
  writeAll(gFile.load(), s, n);
}

uint64_t CurrentThreadID() { return ::GetCurrentThreadId(); }

void WaitForever() {
  for (;;) ::Sleep(INFINITE);
}

}  // namespace crash

base::Expected<void> InstallCrashHandler(const std::string& path) {
  HANDLE h = ::CreateFileW(windows::Widen(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return windows::LastError("open " + path);
  HANDLE old = gFile.exchange(h);
  if (old != INVALID_HANDLE_VALUE) ::CloseHandle(old);

  // A stack overflow leaves no stack for the handler unless some is kept in reserve: here, and
  // on every thread started from now on.
  reserveStack();
  gGuarantee = true;
  // No dialog boxes: a service or a console program must just report and end.
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  ::SetUnhandledExceptionFilter(onUnhandledException);
  std::signal(SIGABRT, onAbort);
  std::set_terminate(onTerminate);
  return {};
}

}  // namespace os

// The C runtime's TLS directory calls what lies between its .CRT$XLA and .CRT$XLZ markers.
extern "C" __attribute__((section(".CRT$XLB"), used))
const PIMAGE_TLS_CALLBACK hvCrashThreadCallback = os::onThreadEvent;
