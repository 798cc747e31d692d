#include "os/env.h"

#include <stdlib.h>
#include <windows.h>

#include "os/windows/win_error.h"

namespace os {

using base::Error;
using base::Expected;
using windows::Narrow;
using windows::Widen;

std::string Getenv(std::string_view name) { return LookupEnv(name).value_or(std::string()); }

std::optional<std::string> LookupEnv(std::string_view name) {
  const std::wstring wname = Widen(name);
  std::wstring value(256, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n =
        ::GetEnvironmentVariableW(wname.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < value.size()) {
      value.resize(n);
      return Narrow(value);
    }
    value.resize(n);  // n counts the terminating NUL when the buffer was too small
  }
}

// _wputenv_s keeps the C runtime's copy of the environment (what getenv in libraries reads)
// and the process's own block in step; SetEnvironmentVariableW would change only the latter.
Expected<void> Setenv(std::string_view name, std::string_view value) {
  if (name.empty() || name.find('=') != std::string_view::npos) {
    return Error("setenv " + std::string(name) + ": invalid argument", base::ErrorKind::kInvalid);
  }
  const std::wstring wname = Widen(name);
  if (value.empty()) {
    // The runtime treats an empty value as removal; the process block can still hold "".
    if (::_wputenv_s(wname.c_str(), L"") != 0 || !::SetEnvironmentVariableW(wname.c_str(), L"")) {
      return windows::LastError("setenv " + std::string(name));
    }
    return {};
  }
  if (::_wputenv_s(wname.c_str(), Widen(value).c_str()) != 0) {
    return windows::LastError("setenv " + std::string(name));
  }
  return {};
}

Expected<void> Unsetenv(std::string_view name) {
  const std::wstring wname = Widen(name);
  ::_wputenv_s(wname.c_str(), L"");
  if (!::SetEnvironmentVariableW(wname.c_str(), nullptr) &&
      ::GetLastError() != ERROR_ENVVAR_NOT_FOUND) {
    return windows::LastError("unsetenv " + std::string(name));
  }
  return {};
}

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return out;
  for (const wchar_t* e = block; *e != L'\0'; e += wcslen(e) + 1) {
    // Entries such as "=C:=C:\work" are the shell's per-drive directories, not variables.
    if (*e == L'=') continue;
    out.push_back(Narrow(e));
  }
  ::FreeEnvironmentStringsW(block);
  return out;
}

Expected<std::string> ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return windows::LastError("GetModuleFileName");
    if (n < buf.size()) {
      buf.resize(n);
      return Narrow(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

Expected<std::string> Hostname() {
  wchar_t buf[256];
  DWORD n = sizeof buf / sizeof buf[0];
  if (!::GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf, &n)) {
    return windows::LastError("GetComputerNameEx");
  }
  return Narrow(std::wstring_view(buf, n));
}

Expected<std::string> HomeDir() {
  std::string home = Getenv("USERPROFILE");
  if (home.empty()) return Error("%userprofile% is not defined", base::ErrorKind::kNotFound);
  return home;
}

Expected<std::string> UserCacheDir() {
  std::string dir = Getenv("LocalAppData");
  if (dir.empty()) return Error("%LocalAppData% is not defined", base::ErrorKind::kNotFound);
  return dir;
}

Expected<std::string> WorkingDir() {
  const DWORD n = ::GetCurrentDirectoryW(0, nullptr);
  if (n == 0) return windows::LastError("getwd");
  std::wstring buf(n, L'\0');
  const DWORD got = ::GetCurrentDirectoryW(n, buf.data());
  if (got == 0 || got >= n) return windows::LastError("getwd");
  buf.resize(got);
  return Narrow(buf);
}

}  // namespace os
