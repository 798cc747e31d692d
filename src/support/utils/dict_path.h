// Path queries over a Dict. A path is a text of "/"-separated segments (empty ones dropped).
// At a map, "*" searches at any depth below, "?" takes every value and anything else is a key;
// at a list, "[n]" takes element n, "*" and "?" take every element, and a key is handed to
// every element. With expansion on, a string met with segments still to apply is decoded as
// one JSON document and walked in its place (its numbers stay as read: exact integers when
// they fit 64 bits, else doubles).
//
// The walk is bounded by nesting depth, so neither a deeply nested document nor JSON packed
// into strings inside strings can exhaust the stack: what lies deeper is not found.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/utils/dict.h"

namespace utils {

// How deep a walk goes, counting every map, list and decoded string on the way.
inline constexpr size_t kMaxPathDepth = 1001;

// A path split once, with its expansion flag; reusable and safe to share between threads.
template <class T>
class Extractor {
 public:
  Extractor(std::string_view path, bool expand);
  std::vector<T> operator()(const Dict& d) const;

 private:
  std::vector<std::string> segments_;
  bool expand_;
};

extern template class Extractor<std::string>;
extern template class Extractor<uint64_t>;
extern template class Extractor<bool>;
extern template class Extractor<base::Value>;
extern template class Extractor<Dict>;
extern template class Extractor<List>;

inline Extractor<std::string> MakeExpandableExtractorForString(std::string_view path, bool expand) {
  return {path, expand};
}
inline Extractor<uint64_t> MakeExpandableExtractorForInt(std::string_view path, bool expand) {
  return {path, expand};
}
inline Extractor<bool> MakeExpandableExtractorForBool(std::string_view path, bool expand) {
  return {path, expand};
}
inline Extractor<base::Value> MakeExpandableExtractorForOpaque(std::string_view path, bool expand) {
  return {path, expand};
}
inline Extractor<Dict> MakeExpandableExtractorForDict(std::string_view path, bool expand) {
  return {path, expand};
}
inline Extractor<List> MakeExpandableExtractorForList(std::string_view path, bool expand) {
  return {path, expand};
}

inline Extractor<std::string> MakeExtractorForString(std::string_view path) {
  return {path, false};
}
inline Extractor<uint64_t> MakeExtractorForInt(std::string_view path) { return {path, false}; }
inline Extractor<bool> MakeExtractorForBool(std::string_view path) { return {path, false}; }
inline Extractor<base::Value> MakeExtractorForOpaque(std::string_view path) {
  return {path, false};
}
inline Extractor<Dict> MakeExtractorForDict(std::string_view path) { return {path, false}; }
inline Extractor<List> MakeExtractorForList(std::string_view path) { return {path, false}; }

}  // namespace utils
