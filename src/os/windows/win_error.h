// Errors of Windows calls in the form users know ("open C:\x: The system cannot find the file
// specified."), and the UTF-8 / UTF-16 conversions at the edge of every call: inside, texts
// and paths are UTF-8; the system speaks UTF-16.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace os::windows {

// `what` is the operation and its subject ("open C:\x"); err a GetLastError() value.
base::Error WinError(std::string_view what, uint32_t err);
// The same for the calling thread's last error.
base::Error LastError(std::string_view what);

// Invalid UTF-8 (or unpaired UTF-16) becomes U+FFFD rather than an error: names come from
// users and from the system, and a readable replacement beats a refusal.
std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

}  // namespace os::windows
