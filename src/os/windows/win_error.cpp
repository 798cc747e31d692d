/*
 * Turns a Windows error code into an error with the system's own text and a kind that callers can
 * branch on, and converts between UTF-8 and UTF-16. The error path uses the conversion itself, as
 * the system delivers its message in UTF-16.
 */
#include "os/windows/win_error.h"

#include <windows.h>

namespace os::windows {

base::Error WinError(std::string_view what, uint32_t err) {
  wchar_t* text = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address through the pointer,
  // hence the cast and the LocalFree below. IGNORE_INSERTS leaves placeholders such as %1 as they
  // are, since no arguments are passed.
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, err, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<LPWSTR>(&text),
      0, nullptr);
  std::string message;
  if (n > 0 && text != nullptr) {
    message = Narrow(std::wstring_view(text, n));
    // System messages end in CR LF, which would break a one-line error.
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
      message.pop_back();
    }
  }
  if (text != nullptr) ::LocalFree(text);
  // Without a system text the number still reaches the user: code 2 gives "Windows error 2".
  if (message.empty()) message = "Windows error " + std::to_string(err);

  base::ErrorKind kind = base::ErrorKind::kIO;
  switch (err) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_ENVVAR_NOT_FOUND:
      kind = base::ErrorKind::kNotFound;
      break;
    case ERROR_ACCESS_DENIED:
    case ERROR_DELETE_PENDING:
      kind = base::ErrorKind::kDenied;
      break;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
    case ERROR_FILENAME_EXCED_RANGE:
      kind = base::ErrorKind::kInvalid;
      break;
    default:
      break;
  }
  return base::Error(std::string(what) + ": " + message, kind);
}

base::Error LastError(std::string_view what) { return WinError(what, ::GetLastError()); }

std::wstring Widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  // The first call only measures, the second fills. The length is passed explicitly, so no
  // terminator is counted: the two bytes of "é" give n = 1.
  const int n =
      ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()),
                                      nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

}  // namespace os::windows
