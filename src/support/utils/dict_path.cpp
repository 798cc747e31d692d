/*
 * Evaluates slash-separated paths over nested maps and lists. An Extractor splits its path once;
 * each call runs a new Walk from the root map, which gathers pointers to what the path reaches,
 * and keep then copies out those of the wanted type. Find passes containers to FindInMap and
 * findInList, which call Find again one level deeper with the segments that remain. The pointers
 * lead into the queried Dict or into documents the Walk has decoded, so both must stay alive until
 * the copying is done.
 */
#include "support/utils/dict_path.h"

#include <charconv>
#include <deque>
#include <optional>
#include <span>

namespace utils {

namespace {

using Segments = std::span<const std::string>;

std::vector<std::string> tokenizePath(std::string_view path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    // Empty segments are dropped, so "/a//b/" equals "a/b". An empty path has no segments and
    // reaches the root map itself.
    if (end > start) out.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// "[n]" with a decimal n (an optional sign allowed); nullopt for anything else.
std::optional<int64_t> elementIndex(std::string_view s) {
  if (s.size() < 2 || s.front() != '[' || s.back() != ']') return std::nullopt;
  std::string_view digits = s.substr(1, s.size() - 2);
  // from_chars accepts a minus sign but no plus, so the plus is removed first.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // Brackets around something other than a number, such as "[x]" or "[]", or around one that
  // overflows, give -1. The caller then treats the segment as an index that matches nothing, not
  // as a key.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return -1;
  return n;
}

// What a walk reached: a value, or a map or list met as such (the root Dict is not held in a
// value, and copying it into one would cost a copy of everything).
struct Hit {
  // Exactly one of the three pointers is set in each hit, and value never points to a map or list;
  // keep relies on both.
  const base::Value* value = nullptr;
  const base::Object* map = nullptr;
  const base::Array* list = nullptr;
};

// One evaluation: the values reached, in order, and the documents decoded from strings on the
// way, which must live as long as the results that point into them.
class Walk {
 public:
  explicit Walk(bool expand) : expand_(expand) {}

  void Find(const base::Value& v, Segments segs, bool recursive, size_t depth);
  void FindInMap(const base::Object& m, Segments segs, bool recursive, size_t depth);
  const std::vector<Hit>& Results() const { return out_; }

 private:
  void findInList(const base::Array& a, Segments segs, bool recursive, size_t depth);
  const base::Value* decode(std::string_view text, size_t depth);
  void subtree(const base::Value& v, size_t depth);
  void mapSubtree(const base::Object& m, size_t depth);
  void listSubtree(const base::Array& a, size_t depth);

  bool expand_;
  std::vector<Hit> out_;
  // A deque, because appending leaves existing elements in place. A vector would move them when it
  // grows and break the hits that point into earlier documents.
  std::deque<base::Value> decoded_;
};

void Walk::Find(const base::Value& value, Segments segs, bool recursive, size_t depth) {
  // Ends the branch silently: what lies deeper is missing from the results, without an error.
  if (depth >= kMaxPathDepth) return;
  const base::Value* v = &value;
  // A string is decoded only while segments remain. With expansion, for {"a": "{\"b\":1}"} the
  // path "a" reaches the text itself and "a/b" reaches 1.
  if (!segs.empty() && expand_ && v->is_string()) {
    v = decode(v->get_string(), depth);
    if (v == nullptr) return;
  }
  if (v->is_object()) {
    FindInMap(v->get_object(), segs, recursive, depth);
  } else if (v->is_array()) {
    findInList(v->get_array(), segs, recursive, depth);
  } else if (segs.empty()) {
    // A plain value with segments left over matches nothing.
    out_.push_back({.value = v});
  }
}

// Kept out of Find, whose frame is repeated at every level of a deep walk.
[[gnu::noinline]] const base::Value* Walk::decode(std::string_view text, size_t depth) {
  // A decoded document counts towards the depth like the containers it holds.
  base::JSONLimits limits{.MaxDepth = kMaxPathDepth - depth};
  // Find has already returned for any depth at or above the maximum, so the subtraction in the
  // limit cannot wrap around.
  auto parsed = base::ParseJSON(text, limits);
  // Text that is not JSON, or is nested too deeply, is a dead end for this branch and not an error
  // of the query.
  if (!parsed) return nullptr;
  return &decoded_.emplace_back(std::move(*parsed));
}

void Walk::FindInMap(const base::Object& m, Segments segs, bool recursive, size_t depth) {
  if (segs.empty()) {
    // Recursive with no segments left means that the path ended in "*", which takes everything
    // below and the map itself.
    if (recursive) {
      mapSubtree(m, depth);
    } else {
      out_.push_back({.map = &m});
    }
    return;
  }
  const std::string& s = segs.front();
  const Segments rest = segs.subspan(1);
  if (s == "*") {
    FindInMap(m, rest, true, depth);  // the same map, searching from here on
  } else if (s == "?") {
    for (const auto& kv : m) Find(kv.value(), rest, false, depth + 1);
  } else if (auto it = m.find(s); it != m.end()) {
    // After a match the rest must follow directly, hence false; the loop below does the searching
    // at greater depth.
    Find(it->value(), rest, false, depth + 1);
  }
  // Below a "*" the whole path is looked for again at every depth, also inside a match.
  if (recursive) {
    for (const auto& kv : m) Find(kv.value(), segs, true, depth + 1);
  }
}

void Walk::findInList(const base::Array& a, Segments segs, bool recursive, size_t depth) {
  if (segs.empty()) {
    if (recursive) {
      listSubtree(a, depth);
    } else {
      out_.push_back({.list = &a});
    }
    return;
  }
  const std::string& s = segs.front();
  if (auto index = elementIndex(s)) {
    // A negative or too large index reaches nothing. Only lists read "[n]" as an index; a map
    // looks it up as an ordinary key.
    if (*index >= 0 && static_cast<uint64_t>(*index) < a.size()) {
      // After a "*" the search goes on below the chosen element, but the other elements are not
      // entered.
      Find(a[static_cast<size_t>(*index)], segs.subspan(1), recursive, depth + 1);
    }
    return;
  }
  // Lists are transparent: a key goes to every element, "*" and "?" take every element.
  const Segments next = s == "*" || s == "?" ? segs.subspan(1) : segs;
  // So "items/id" on {"items": [{"id": 1}, {"id": 2}]} gives 1 and 2. A "*" used up here does not
  // switch on the recursive search, as it does on a map.
  for (const base::Value& e : a) Find(e, next, recursive, depth + 1);
}

// Every value below, each container after its contents.
void Walk::subtree(const base::Value& v, size_t depth) {
  // Strings are not decoded from here on, even when expanding, as no segment is left to look for
  // inside them.
  if (depth >= kMaxPathDepth) return;
  if (v.is_object()) {
    mapSubtree(v.get_object(), depth);
  } else if (v.is_array()) {
    listSubtree(v.get_array(), depth);
  } else {
    out_.push_back({.value = &v});
  }
}

void Walk::mapSubtree(const base::Object& m, size_t depth) {
  for (const auto& kv : m) subtree(kv.value(), depth + 1);
  // For {"a": {"b": 1}} the path "*" gives 1, then the map under "a", then the root, so
  // FindOneDict returns the inner map.
  out_.push_back({.map = &m});
}

void Walk::listSubtree(const base::Array& a, size_t depth) {
  for (const base::Value& e : a) subtree(e, depth + 1);
  out_.push_back({.list = &a});
}

// Hits of another type are dropped without notice. There is no general body, so each result type
// needs its own specialization.
template <class T>
void keep(const Hit& h, std::vector<T>& out);

template <>
void keep(const Hit& h, std::vector<std::string>& out) {
  if (h.value && h.value->is_string()) out.emplace_back(h.value->get_string());
}
template <>
void keep(const Hit& h, std::vector<uint64_t>& out) {
  if (!h.value) return;
  // Doubles count as well and are truncated: 2.9 gives 2.
  if (auto [n, ok] = StandardInt(*h.value); ok) out.push_back(n);
}
template <>
void keep(const Hit& h, std::vector<bool>& out) {
  if (h.value && h.value->is_bool()) out.push_back(h.value->get_bool());
}
template <>
void keep(const Hit& h, std::vector<base::Value>& out) {
  if (h.value) {
    out.push_back(*h.value);
  } else if (h.map) {
    out.emplace_back(*h.map);
  } else {
    out.emplace_back(*h.list);
  }
}
template <>
void keep(const Hit& h, std::vector<Dict>& out) {
  if (h.map) out.emplace_back(*h.map);
}
template <>
void keep(const Hit& h, std::vector<List>& out) {
  if (h.list) out.emplace_back(*h.list);
}

template <class T>
T firstOr(std::vector<T> found, T none) {
  // The caller cannot tell a fallback from an equal value that was found: FindOneInt gives 0 for
  // both.
  return found.empty() ? std::move(none) : std::move(found.front());
}

}  // namespace

template <class T>
Extractor<T>::Extractor(std::string_view path, bool expand)
    : segments_(tokenizePath(path)), expand_(expand) {}

template <class T>
std::vector<T> Extractor<T>::operator()(const Dict& d) const {
  // The walk belongs to this one call, so calls share no results. It must outlive the loop below,
  // since the decoded documents are destroyed with it.
  Walk walk(expand_);
  walk.FindInMap(d.AsObject(), segments_, false, 0);
  std::vector<T> out;
  for (const Hit& h : walk.Results()) keep(h, out);
  return out;
}

// The member bodies live in this source file, so other files can use only the types instantiated
// here. A new type needs a line here and a keep specialization.
template class Extractor<std::string>;
template class Extractor<uint64_t>;
template class Extractor<bool>;
template class Extractor<base::Value>;
template class Extractor<Dict>;
template class Extractor<List>;

std::vector<std::string> Dict::FindString(std::string_view path) const {
  // Each of these methods splits its path anew; a path applied to many Dicts is cheaper with one
  // extractor kept for all of them.
  return MakeExtractorForString(path)(*this);
}
std::vector<uint64_t> Dict::FindInt(std::string_view path) const {
  return MakeExtractorForInt(path)(*this);
}
std::vector<bool> Dict::FindBool(std::string_view path) const {
  return MakeExtractorForBool(path)(*this);
}
std::vector<base::Value> Dict::FindOpaque(std::string_view path) const {
  return MakeExtractorForOpaque(path)(*this);
}
std::vector<Dict> Dict::FindDict(std::string_view path) const {
  return MakeExtractorForDict(path)(*this);
}
std::vector<List> Dict::FindList(std::string_view path) const {
  return MakeExtractorForList(path)(*this);
}
std::string Dict::FindOneString(std::string_view path) const {
  return firstOr(FindString(path), std::string());
}
uint64_t Dict::FindOneInt(std::string_view path) const {
  return firstOr(FindInt(path), uint64_t{0});
}
bool Dict::FindOneBool(std::string_view path) const { return firstOr(FindBool(path), false); }
base::Value Dict::FindOneOpaque(std::string_view path) const {
  return firstOr(FindOpaque(path), base::Value());
}
std::optional<Dict> Dict::FindOneDict(std::string_view path) const {
  auto found = FindDict(path);
  // Unlike the string, number and bool forms, the optional tells an absent map from an empty one.
  if (found.empty()) return std::nullopt;
  return std::move(found.front());
}
std::optional<List> Dict::FindOneList(std::string_view path) const {
  auto found = FindList(path);
  if (found.empty()) return std::nullopt;
  return std::move(found.front());
}
std::vector<std::string> Dict::ExpandableFindString(std::string_view path) const {
  return MakeExpandableExtractorForString(path, true)(*this);
}
std::string Dict::ExpandableFindOneString(std::string_view path) const {
  return firstOr(ExpandableFindString(path), std::string());
}

}  // namespace utils
