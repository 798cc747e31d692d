// Finding the path of a value from its offset: the containers around the offset are entered
// one at a time, from the outside in, so no depth of input grows the stack.
#include "lib/jetpath/internal.h"

namespace jetpath {
namespace {

bool isWordByte(unsigned char c) {
  return c >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         c == '_' || c == '-';
}

// A key as a path component: every other byte is escaped, so that no dot, bar, wildcard,
// modifier or multipath reading can take it for syntax.
void appendKey(std::string& path, std::string_view key) {
  for (char c : key) {
    if (!isWordByte(static_cast<unsigned char>(c))) path += '\\';
    path += c;
  }
}

size_t skipSeparators(std::string_view s, size_t i) {
  while (i < s.size() && (isBlank(s[i]) || s[i] == ',' || s[i] == ':')) ++i;
  return i;
}

// The path of the value that starts at `at`; empty when no value starts there.
std::string pathAt(std::string_view json, size_t at) {
  size_t pos = 0;
  while (pos < json.size() && isBlank(json[pos])) ++pos;
  if (pos == at && pos < json.size()) return "@this";
  std::string path;
  size_t depth = 0;
  while (pos < json.size() && (json[pos] == '{' || json[pos] == '[')) {
    const bool object = json[pos] == '{';
    size_t i = pos + 1;
    bool entered = false;
    for (size_t n = 0; !entered; ++n) {
      std::string key;
      if (object) {
        while (i < json.size() && json[i] != '"' && json[i] != '}') ++i;
        if (i >= json.size() || json[i] == '}') return {};
        const StringScan k = parseString(json, i + 1);
        if (!k.closed) return {};
        const std::string_view inner = k.raw.substr(1, k.raw.size() - 2);
        key = k.escaped ? unescape(inner) : std::string(inner);
        i = k.end;
      }
      const size_t v = skipSeparators(json, i);
      if (v >= json.size() || json[v] == ']' || json[v] == '}') return {};
      const AnyScan value = parseAny(json, v);
      if (!value.ok) return {};
      if (v != at && value.end <= at) {
        i = value.end;
        continue;
      }
      if (v > at) return {};
      if (depth++) path += '.';
      if (object) {
        appendKey(path, key);
      } else {
        path += std::to_string(n);
      }
      if (v == at) return path.starts_with("..") ? std::string() : path;
      pos = v;
      entered = true;
    }
  }
  return {};
}

}  // namespace

std::string Result::Path(std::string_view json) const {
  if (Raw.empty() || Index < 0) return {};
  const auto at = static_cast<size_t>(Index);
  if (at >= json.size() || json.substr(at, Raw.size()) != Raw) return {};
  return pathAt(json, at);
}

std::vector<std::string> Result::Paths(std::string_view json) const {
  if (!Indexes) return {};
  std::vector<std::string> paths;
  for (int64_t at : *Indexes) {
    if (at < 0) return {};
    std::string p = pathAt(json, static_cast<size_t>(at));
    if (p.empty()) return {};
    paths.push_back(std::move(p));
  }
  return paths;
}

}  // namespace jetpath
