/*
 * Builds REST paths by checking each segment, escaping it and joining the results.
 */
#include "lib/halvora/path.h"

#include "base/strings.h"

namespace halvora {

std::string EscapePathSegment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size());
  // Unsigned, so bytes above 127 give a valid table index: 0xC3 becomes %C3.
  for (unsigned char c : segment) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.' || c == '~' || c == '$' || c == '&' ||
                      c == '+' || c == '=' || c == ':' || c == '@';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

base::Expected<std::string> PathOf(std::initializer_list<std::string_view> segments) {
  std::string out;
  for (std::string_view s : segments) {
    // Dots pass through the escaping unchanged, so these segments must be refused here.
    if (s.empty() || s == "." || s == "..") {
      return base::Error("invalid path segment " + base::Quote(s), base::ErrorKind::kInvalid);
    }
    // Accepted segments are never empty, so an empty result means the first one.
    if (!out.empty()) out += '/';
    out += EscapePathSegment(s);
  }
  return out;
}

}  // namespace halvora
