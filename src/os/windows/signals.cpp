#include "os/signals.h"

#include <windows.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "os/windows/win_error.h"

namespace os {
namespace {

// The system calls the console handler on a thread of its own, so the handler may lock and
// notify like any thread. The state lives for the whole process.
struct Requests {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<StopRequest> pending;
  bool caught = false;
};

Requests& requests() {
  static Requests* r = new Requests();  // never destroyed: handlers may run during exit
  return *r;
}

BOOL WINAPI onConsoleEvent(DWORD event) {
  StopRequest req = StopRequest::kInterrupt;
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      break;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      req = StopRequest::kTerminate;
      break;
    default:
      return FALSE;
  }
  Requests& r = requests();
  {
    std::lock_guard lock(r.mu);
    r.pending.push_back(req);
  }
  r.cv.notify_all();
  // After a close, logoff or shutdown event the system ends the process as soon as the
  // handler returns: holding it is what gives the main thread its time to drain.
  if (req == StopRequest::kTerminate) ::Sleep(INFINITE);
  return TRUE;
}

}  // namespace

// A console handler needs nothing set up beforehand.
base::Expected<void> PrepareStopRequests() { return {}; }

base::Expected<void> CatchStopRequests() {
  Requests& r = requests();
  std::lock_guard lock(r.mu);
  if (r.caught) return {};
  if (!::SetConsoleCtrlHandler(onConsoleEvent, TRUE)) {
    return windows::LastError("SetConsoleCtrlHandler");
  }
  r.caught = true;
  return {};
}

std::optional<StopRequest> WaitForStopRequest(const base::Context& ctx) {
  Requests& r = requests();
  std::unique_lock lock(r.mu);
  if (!ctx.Wait(r.cv, lock, [&] { return !r.pending.empty(); })) return std::nullopt;
  const StopRequest req = r.pending.front();
  r.pending.pop_front();
  return req;
}

// Windows has no SIGPIPE: a write to a closed pipe or socket already fails with an error.
void IgnoreBrokenPipes() {}

}  // namespace os
