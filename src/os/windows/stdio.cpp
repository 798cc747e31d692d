/*
 * Writes a text to standard output or standard error until it is all out or a write fails. One
 * lock covers both streams, so texts from several threads do not mix. Callers get no result: with
 * no handle or a failed write, the rest is dropped.
 */
#include "os/stdio.h"

#include <windows.h>

#include <mutex>

#include "os/windows/win_error.h"

namespace os {
namespace {

std::mutex& outputLock() {
  static std::mutex mu;
  return mu;
}

// A console shows UTF-16 correctly whatever its code page; pipes and files get the bytes.
void writeWhole(DWORD which, std::string_view text) {
  std::lock_guard lock(outputLock());
  HANDLE h = ::GetStdHandle(which);
  if (h == INVALID_HANDLE_VALUE || h == nullptr) return;
  DWORD mode = 0;
  // GetConsoleMode fails on a pipe or file, so its success marks a console.
  if (::GetConsoleMode(h, &mode)) {
    const std::wstring wide = windows::Widen(text);
    std::wstring_view rest = wide;
    while (!rest.empty()) {
      DWORD put = 0;
      // A write that puts nothing also ends the loop, which would otherwise spin on the same rest.
      if (!::WriteConsoleW(h, rest.data(), static_cast<DWORD>(rest.size()), &put, nullptr) ||
          put == 0) {
        return;
      }
      rest.remove_prefix(put);
    }
    return;
  }
  while (!text.empty()) {
    DWORD put = 0;
    if (!::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &put, nullptr) || put == 0) {
      return;
    }
    text.remove_prefix(put);
  }
}

}  // namespace

void WriteStdout(std::string_view text) { writeWhole(STD_OUTPUT_HANDLE, text); }
void WriteStderr(std::string_view text) { writeWhole(STD_ERROR_HANDLE, text); }

}  // namespace os
