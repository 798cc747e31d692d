#include "lib/vrxclient/unicode.h"

#include <algorithm>
#include <iterator>

#include "base/encoding.h"

namespace vrxclient::unicode {
namespace {

struct Range {
  char32_t lo, hi;
};

// Unicode 15 general category Cf.
constexpr Range kFormat[] = {
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
    {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};

template <size_t N>
bool inRanges(const Range (&ranges)[N], char32_t c) {
  auto it = std::upper_bound(std::begin(ranges), std::end(ranges), c,
                             [](char32_t v, const Range& r) { return v < r.lo; });
  return it != std::begin(ranges) && c <= std::prev(it)->hi;
}

}  // namespace

bool IsSpace(char32_t c) { return base::IsUnicodeSpace(c); }
bool IsControl(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }
bool IsFormat(char32_t c) { return inRanges(kFormat, c); }

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  char32_t c;
  while (start < s.size()) {
    const size_t len = base::DecodeRune(s, start, c);
    if (!IsSpace(c)) break;
    start += len;
  }
  size_t end = start;
  for (size_t pos = start; pos < s.size();) {
    pos += base::DecodeRune(s, pos, c);
    if (!IsSpace(c)) end = pos;
  }
  return s.substr(start, end - start);
}

}  // namespace vrxclient::unicode
