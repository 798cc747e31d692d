#include "os/path_syntax.h"
#include "os/path.h"

namespace os {

char PathSeparator() { return '\\'; }

bool IsAbs(std::string_view path) {
  const size_t vol = detail::VolumeNameLength(path);
  if (vol > 2) return true;  // a UNC share is always absolute
  // "C:x" is relative to drive C's working directory; "\x" to the current drive.
  return vol == 2 && path.size() > 2 && detail::IsSeparator(path[2]);
}

namespace detail {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// "C:" or "\\host\share" (also "//host/share"); "\\?\" and "\\.\" prefixes count as the
// host part of a UNC name, which keeps them intact through Clean.
size_t VolumeNameLength(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':') {
    const char c = path[0];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return 2;
  }
  const size_t n = path.size();
  if (n >= 5 && IsSeparator(path[0]) && IsSeparator(path[1]) && !IsSeparator(path[2]) &&
      path[2] != '.') {
    // Past the host name, then past the share name.
    for (size_t i = 3; i < n - 1; ++i) {
      if (!IsSeparator(path[i])) continue;
      ++i;
      if (IsSeparator(path[i])) break;
      for (; i < n; ++i) {
        if (IsSeparator(path[i])) break;
      }
      return i;
    }
  }
  return 0;
}

bool PatternsHaveEscapes() { return false; }

}  // namespace detail
}  // namespace os
