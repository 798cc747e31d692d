// The wildcard matcher of key patterns and like operators. It backtracks only to the last
// star, so its work is at most the text times the pattern; the step budget still bounds it.
#include "base/encoding.h"
#include "lib/jetpath/internal.h"

namespace jetpath {

static size_t runeLength(std::string_view s, size_t i) {
  char32_t r;
  return base::DecodeRune(s, i, r);
}

bool matchLimit(std::string_view text, std::string_view pattern) {
  if (pattern == "*") return true;
  const uint64_t limit = 10000 * static_cast<uint64_t>(std::max<size_t>(text.size(), 1));
  uint64_t steps = 0;
  size_t t = 0, p = 0;
  size_t starP = std::string_view::npos, starT = 0;
  while (t < text.size()) {
    if (++steps > limit) return false;
    if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starT = t;
      continue;
    }
    if (p < pattern.size() && pattern[p] == '?') {
      t += runeLength(text, t);
      ++p;
      continue;
    }
    if (p < pattern.size()) {
      const bool escaped = pattern[p] == '\\' && p + 1 < pattern.size();
      if (text[t] == pattern[escaped ? p + 1 : p]) {
        ++t;
        p += escaped ? 2 : 1;
        continue;
      }
    }
    if (starP == std::string_view::npos) return false;
    // Let the last star take one more character and try again after it.
    p = starP + 1;
    starT += runeLength(text, starT);
    t = starT;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace jetpath
