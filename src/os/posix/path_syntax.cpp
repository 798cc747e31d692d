/*
 * Gives path code its POSIX rules: '/' is the one separator, and the volume name's length is
 * always 0.
 */
#include "os/path_syntax.h"
#include "os/path.h"

namespace os {

char PathSeparator() { return '/'; }

bool IsAbs(std::string_view path) { return !path.empty() && path[0] == '/'; }

namespace detail {

bool IsSeparator(char c) { return c == '/'; }
size_t VolumeNameLength(std::string_view) { return 0; }
bool PatternsHaveEscapes() { return true; }

}  // namespace detail
}  // namespace os
