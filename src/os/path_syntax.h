// What tells one system's paths from another's, for the shared path code: separators, volume
// names, absoluteness and whether patterns know escapes. Internal to os/.
#pragma once

#include <cstddef>
#include <string_view>

namespace os::detail {

// '/' on POSIX; '\\' and '/' on Windows.
bool IsSeparator(char c);
// The length of the leading volume name ("C:", "\\host\share"); always 0 on POSIX.
size_t VolumeNameLength(std::string_view path);
// Whether `\` quotes the next character of a pattern (not on Windows, where it separates).
bool PatternsHaveEscapes();

}  // namespace os::detail
