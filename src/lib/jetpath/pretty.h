// The pretty-printer behind the "pretty" modifier.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace jetpath {

struct PrettyOptions {
  int64_t Width = 80;         // an array stays on one line when that line fits
  std::string Prefix;         // written at the start of every line
  std::string Indent = "  ";  // written once per level of nesting
  bool SortKeys = false;      // members in the byte order of their keys
};

// The text laid out one member or element a line, ending with a line feed. Malformed text is
// laid out as far as it reads; text nested deeper than 10,000 levels comes back unchanged.
std::string Pretty(std::string_view json, const PrettyOptions& opts);

}  // namespace jetpath
