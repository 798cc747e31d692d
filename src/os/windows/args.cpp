#include "os/args.h"

#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include "os/windows/win_error.h"

namespace os {

std::vector<std::string> Arguments(int argc, char** argv) {
  int n = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) out.push_back(windows::Narrow(wide[i]));
  ::LocalFree(wide);
  return out;
}

}  // namespace os
