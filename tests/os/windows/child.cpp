#include "child.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "base/encoding.h"
#include "base/hash.h"
#include "os/args.h"
#include "os/crash.h"
#include "os/env.h"
#include "os/files.h"
#include "os/path.h"
#include "os/signals.h"
#include "os/stdin.h"
#include "os/windows/win_error.h"

// Named in the crash report's stack trace through the executable's symbol table.
extern "C" __attribute__((noinline, noipa)) void HvCrashTestFault(volatile int* where) {
  *where = 1;
}

namespace os::testing {
namespace {

[[noreturn]] void finish(const std::string& out, const std::string& text) {
  std::_Exit(WriteFile(out, text) ? 0 : 3);
}

void crashOnWorker(const std::string& out, const std::string& how) {
  if (!InstallCrashHandler(out)) std::_Exit(3);
  std::thread worker([&] {
    if (how == "fault") HvCrashTestFault(reinterpret_cast<volatile int*>(uintptr_t{16}));
    if (how == "throw") throw std::runtime_error("boom on a worker");
    if (how == "abort") std::abort();
  });
  worker.join();
  std::_Exit(0);  // not reached
}

// The stack a thread started after the crash handler keeps in reserve for it. Wine runs no
// handler on a stack overflow, not even on the main thread, so the reserve is what is shown.
void threadStackGuarantee(const std::string& out) {
  const std::string crashFile = out + ".crash";
  if (!WriteFile(crashFile, "") || !InstallCrashHandler(crashFile)) std::_Exit(3);
  ULONG reserve = 0;
  std::thread([&] { ::SetThreadStackGuarantee(&reserve); }).join();  // 0 asks, changes nothing
  finish(out, std::to_string(reserve));
}

// Standard input, read to its end, written to `out` as it came.
void copyStdin(const std::string& out) {
  auto reader = StdinReader::Open();
  if (!reader) std::_Exit(3);
  std::string all;
  char buf[7];  // small, so that reads split the input anywhere
  for (;;) {
    auto n = (*reader)->Read(buf, sizeof buf);
    if (!n) std::_Exit(4);
    if (*n == 0) break;
    all.append(buf, *n);
  }
  finish(out, all);
}

// A Ctrl+C sent to this process's console arrives as an interrupt request.
void consoleCtrlC(const std::string& out) {
  if (!CatchStopRequests()) std::_Exit(3);
  if (!::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) std::_Exit(5);
  auto req = WaitForStopRequest(base::Context().WithTimeout(std::chrono::seconds(10)));
  finish(out, !req ? "none" : *req == StopRequest::kInterrupt ? "interrupt" : "terminate");
}

const bool kChild = [] {
  const std::string role = Getenv("HV_OS_TEST_CHILD");
  if (role.empty()) return false;
  const std::string out = Getenv("HV_OS_TEST_OUT");
  if (role.starts_with("crash-")) crashOnWorker(out, role.substr(6));
  if (role == "stdin") copyStdin(out);
  if (role == "stack-guarantee") threadStackGuarantee(out);
  if (role == "ctrl-c") consoleCtrlC(out);
  if (role == "args") {
    std::string joined;
    for (const std::string& a : Arguments(0, nullptr)) joined += a + "\n";
    finish(out, joined);
  }
  std::_Exit(2);
}();

}  // namespace

unsigned RunChild(const std::string& role, const std::string& out, const ChildOptions& options) {
  auto self = ExecutablePath();
  EXPECT_TRUE(self.has_value());
  std::vector<std::string> args{*self};
  args.insert(args.end(), options.Args.begin(), options.Args.end());
  std::wstring cmd = windows::Widen(JoinCommandLine(args));

  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE in = INVALID_HANDLE_VALUE;
  if (!options.StdinFile.empty()) {
    in = ::CreateFileW(windows::Widen(options.StdinFile).c_str(), GENERIC_READ, FILE_SHARE_READ,
                       &inherit, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(in, INVALID_HANDLE_VALUE);
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in;
  si.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  (void)Setenv("HV_OS_TEST_CHILD", role);
  (void)Setenv("HV_OS_TEST_OUT", out);
  PROCESS_INFORMATION pi{};
  const DWORD flags = options.NewConsole ? CREATE_NEW_CONSOLE : 0;
  const bool started = ::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, flags, nullptr,
                                        nullptr, &si, &pi);
  (void)Unsetenv("HV_OS_TEST_CHILD");
  (void)Unsetenv("HV_OS_TEST_OUT");
  if (in != INVALID_HANDLE_VALUE) ::CloseHandle(in);
  EXPECT_TRUE(started);
  if (!started) return ~0u;
  ::WaitForSingleObject(pi.hProcess, 60000);
  DWORD code = ~0u;
  ::GetExitCodeProcess(pi.hProcess, &code);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return code;
}

std::string TempDir() {
  const std::string dir =
      Join({::testing::TempDir(), "os_test-" + base::HexEncode(*base::RandomBytes(6))});
  EXPECT_TRUE(MkdirAll(dir, 0700).has_value());
  return dir;
}

}  // namespace os::testing
