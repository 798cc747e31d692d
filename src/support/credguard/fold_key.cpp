/*
 * Rewrites a key one character at a time through a fold table, so that names can then be compared
 * by plain string equality once both sides are folded.
 */
#include <algorithm>
#include <array>
#include <cstdint>

#include "base/encoding.h"
#include "support/credguard/credguard.h"

namespace credguard {
namespace {

struct Fold {
  uint32_t from;
  uint32_t to;
};

constexpr Fold kFolds[] =
#include "support/credguard/fold_table.inc"
    ;

char32_t smallestOfClass(char32_t c) {
  // The binary search needs kFolds sorted by ascending from; a character without an entry stays as
  // it is.
  const auto it = std::lower_bound(std::begin(kFolds), std::end(kFolds), static_cast<uint32_t>(c),
                                   [](const Fold& f, uint32_t v) { return f.from < v; });
  return it != std::end(kFolds) && it->from == c ? static_cast<char32_t>(it->to) : c;
}

}  // namespace

std::string FoldKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (size_t i = 0; i < key.size();) {
    char32_t c;
    i += base::DecodeRune(key, i, c);
    base::AppendRune(out, smallestOfClass(c));
  }
  return out;
}

}  // namespace credguard
