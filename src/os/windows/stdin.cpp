#include "os/stdin.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <mutex>

#include "base/context.h"
#include "os/windows/win_error.h"

namespace os {

// Standard input is read with ReadFile on the raw handle: no text-mode translation, so CR LF
// and 0x1A arrive as sent. A pipe read cannot wait beside an event, so Cancel ends it with
// CancelSynchronousIo on the reading thread; a console handle is waitable and waits beside the
// cancel event instead.
struct StdinReader::Impl {
  HANDLE input = INVALID_HANDLE_VALUE;
  HANDLE cancelEvent = nullptr;
  std::atomic<bool> cancelled{false};
  std::mutex mu;            // guards reader
  HANDLE reader = nullptr;  // the thread inside ReadFile, while there is one
};

base::Expected<std::unique_ptr<StdinReader>> StdinReader::Open() {
  std::unique_ptr<StdinReader> r(new StdinReader());
  r->impl_ = std::make_unique<Impl>();
  // Whoever reads standard input through the C runtime must see bytes too.
  ::_setmode(::_fileno(stdin), _O_BINARY);
  r->impl_->input = ::GetStdHandle(STD_INPUT_HANDLE);
  r->impl_->cancelEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (r->impl_->cancelEvent == nullptr) return windows::LastError("CreateEvent");
  return r;
}

StdinReader::~StdinReader() {
  if (impl_ && impl_->cancelEvent != nullptr) ::CloseHandle(impl_->cancelEvent);
}

base::Expected<size_t> StdinReader::Read(char* buf, size_t n) {
  Impl& s = *impl_;
  if (s.input == INVALID_HANDLE_VALUE || s.input == nullptr) return size_t{0};
  const DWORD type = ::GetFileType(s.input);
  if (type == FILE_TYPE_CHAR) {
    HANDLE waits[2] = {s.input, s.cancelEvent};
    if (::WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
      return base::Error(base::ErrCancelled);
    }
  }
  HANDLE self = nullptr;
  ::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), &self, 0,
                    FALSE, DUPLICATE_SAME_ACCESS);
  {
    std::lock_guard lock(s.mu);
    s.reader = self;
  }
  // Cancel may have come before the reader was known; it is checked after publishing it.
  DWORD got = 0;
  bool ok = false;
  DWORD err = ERROR_OPERATION_ABORTED;
  if (!s.cancelled.load()) {
    ok = ::ReadFile(s.input, buf, static_cast<DWORD>(n > (1u << 30) ? (1u << 30) : n), &got,
                    nullptr);
    err = ok ? ERROR_SUCCESS : ::GetLastError();
  }
  {
    std::lock_guard lock(s.mu);
    s.reader = nullptr;
  }
  if (self != nullptr) ::CloseHandle(self);
  if (s.cancelled.load()) return base::Error(base::ErrCancelled);
  if (ok) return static_cast<size_t>(got);
  if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return size_t{0};
  return windows::WinError("read standard input", err);
}

void StdinReader::Cancel() {
  Impl& s = *impl_;
  if (s.cancelled.exchange(true)) return;
  ::SetEvent(s.cancelEvent);
  // The reader may be between publishing itself and entering ReadFile, where there is
  // nothing to cancel yet: try again until its read is cancelled or it has left.
  for (;;) {
    {
      std::lock_guard lock(s.mu);
      if (s.reader == nullptr || ::CancelSynchronousIo(s.reader) ||
          ::GetLastError() != ERROR_NOT_FOUND) {
        return;
      }
    }
    ::Sleep(1);
  }
}

}  // namespace os
