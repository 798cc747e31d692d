// Paths as texts: lexical cleaning, joining, splitting and file-name patterns, with this
// system's separator. Only Abs and Glob look at the file system.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"

namespace os {

inline constexpr base::ErrorId ErrBadPattern{"syntax error in pattern", base::ErrorKind::kInvalid};

// The separator of this system ('/' on POSIX, '\\' on Windows).
char PathSeparator();

// The shortest equivalent path, by lexical processing only: repeated separators, "." and
// "dir/.." are removed; ".." that would climb above a root is dropped; "" becomes ".".
std::string Clean(std::string_view path);
// The elements joined by the separator and cleaned; empty elements are skipped.
std::string Join(std::initializer_list<std::string_view> elements);
// All but the last element, cleaned ("." when there is none).
std::string Dir(std::string_view path);
// The last element, without trailing separators ("." for "", the separator for a root).
std::string Base(std::string_view path);
// The suffix from the last dot of the last element (".gz"), or "".
std::string Ext(std::string_view path);
bool IsAbs(std::string_view path);
// The cleaned absolute form of path, relative to the working directory.
base::Expected<std::string> Abs(std::string_view path);

// Whether the whole name matches the shell pattern: `*` any run of non-separators, `?` one
// non-separator, `[...]` a class (ranges, `^` to negate), `\` quoting the next character (not
// on Windows). Fails with ErrBadPattern for a malformed pattern.
base::Expected<bool> Match(std::string_view pattern, std::string_view name);
// The existing paths that match the pattern, element by element, sorted in each directory.
base::Expected<std::vector<std::string>> Glob(std::string_view pattern);

}  // namespace os
