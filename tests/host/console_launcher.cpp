// Runs a program in a console of its own, as a user's console runs it, and acts on it when the
// test asks, in ways that only another Windows program can: a Ctrl+C typed into that console,
// or a fault on a thread the program did not start (a crash that no code of its own caused).
//
//   console_launcher CONTROL_FILE PROGRAM [ARGUMENTS...]
//
// The program gets the launcher's standard output and error, and a pipe of the system's own as
// standard input, which the launcher fills from its own input: under Wine, a read of a Linux
// pipe cannot be cancelled as a read of a Windows pipe can. The test appends requests to
// CONTROL_FILE, one a line, "ctrl-c" or "crash"; each is acted on once, in order. The launcher ends
// with the program's exit code, or with 120 and up when it cannot do its own part.
#include <windows.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "os/args.h"
#include "os/files.h"
#include "os/windows/win_error.h"

namespace {

[[noreturn]] void fail(int code, const std::string& what) {
  std::fprintf(stderr, "console_launcher: %s (error %lu)\n", what.c_str(), ::GetLastError());
  std::fflush(stderr);
  std::exit(code);
}

// Ctrl+C reaches every process of a console, so the launcher joins the program's and ignores
// the event itself.
void sendCtrlC(DWORD pid) {
  ::FreeConsole();
  if (!::AttachConsole(pid)) fail(123, "AttachConsole");
  if (!::SetConsoleCtrlHandler(nullptr, TRUE)) fail(124, "SetConsoleCtrlHandler");
  if (!::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) fail(125, "GenerateConsoleCtrlEvent");
}

// A thread that starts at an unmapped address faults at once, with the program's own
// unhandled-exception filter as its last handler.
void crash(HANDLE process) {
  auto start = reinterpret_cast<LPTHREAD_START_ROUTINE>(uintptr_t{16});
  HANDLE t = ::CreateRemoteThread(process, nullptr, 0, start, nullptr, 0, nullptr);
  if (t == nullptr) fail(126, "CreateRemoteThread");
  ::CloseHandle(t);
}

// The program's standard input: a pipe that a thread of the launcher's feeds from its own
// input until that ends, then closes.
HANDLE pipeInput() {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read = nullptr, write = nullptr;
  if (!::CreatePipe(&read, &write, &inherit, 0)) fail(127, "CreatePipe");
  ::SetHandleInformation(write, HANDLE_FLAG_INHERIT, 0);
  std::thread([write] {
    HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    char buf[65536];
    DWORD n = 0, written = 0;
    while (::ReadFile(in, buf, sizeof buf, &n, nullptr) && n > 0 &&
           ::WriteFile(write, buf, n, &written, nullptr)) {
    }
    ::CloseHandle(write);
  }).detach();
  return read;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = os::Arguments(argc, argv);
  if (args.size() < 3) fail(120, "usage: console_launcher CONTROL_FILE PROGRAM [ARGUMENTS...]");
  const std::string control = args[1];
  const std::vector<std::string> program(args.begin() + 2, args.end());

  std::wstring cmd = os::windows::Widen(os::JoinCommandLine(program));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = pipeInput();
  si.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, CREATE_NEW_CONSOLE, nullptr,
                        nullptr, &si, &pi)) {
    fail(121, "CreateProcess " + program[0]);
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(si.hStdInput);

  size_t done = 0;
  while (::WaitForSingleObject(pi.hProcess, 20) == WAIT_TIMEOUT) {
    const std::string requests = os::ReadFile(control).value_or("");
    const std::vector<std::string_view> lines = base::Split(requests, "\n");
    // The last piece is a line still being written, or the empty rest after the final "\n".
    for (; done + 1 < lines.size(); ++done) {
      const std::string_view r = lines[done];
      if (r == "ctrl-c") {
        sendCtrlC(pi.dwProcessId);
      } else if (r == "crash") {
        crash(pi.hProcess);
      } else {
        fail(122, "unknown request " + std::string(r));
      }
    }
  }
  DWORD code = 0;
  ::GetExitCodeProcess(pi.hProcess, &code);
  return static_cast<int>(code);
}
