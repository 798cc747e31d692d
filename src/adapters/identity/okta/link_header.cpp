// The "next" link of Link header values: "<url>; rel=next" parts, split at the commas that lie
// outside quotes and angle brackets, each part's parameters read with the media-type syntax.
#include <map>

#include "adapters/identity/okta/okta_page.h"
#include "base/strings.h"

namespace vrx_okta {
namespace {

inline constexpr base::ErrorId errNoNext{"no single valid rel=\"next\" link"};

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trimLeft(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  return s;
}

bool isTokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

std::string_view token(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && isTokenChar(s[n])) ++n;
  std::string_view t = s.substr(0, n);
  s.remove_prefix(n);
  return t;
}

// A token or a quoted string (backslash escapes the next byte).
std::optional<std::string> value(std::string_view& s) {
  if (s.empty() || s.front() != '"') {
    std::string_view t = token(s);
    if (t.empty()) return std::nullopt;
    return std::string(t);
  }
  std::string out;
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i] == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    if (s[i] == '\\' && i + 1 < s.size()) ++i;
    out.push_back(s[i]);
  }
  return std::nullopt;
}

// The parameters after the link, as a media type's: "; name=value" repeated, names without
// regard to case and never twice, trailing semicolons ignored.
std::optional<std::map<std::string, std::string>> params(std::string_view s) {
  std::map<std::string, std::string> out;
  while (true) {
    s = trimLeft(s);
    if (s.empty()) return out;
    if (s.front() != ';') return std::nullopt;
    s.remove_prefix(1);
    s = trimLeft(s);
    if (s.empty()) return out;
    if (s.front() == ';') continue;
    const std::string name = base::ToLower(token(s));
    if (name.empty()) return std::nullopt;
    s = trimLeft(s);
    if (s.empty() || s.front() != '=') return std::nullopt;
    s.remove_prefix(1);
    s = trimLeft(s);
    auto v = value(s);
    if (!v || !out.emplace(name, std::move(*v)).second) return std::nullopt;
  }
}

// The header value's parts; nothing when a quote or an angle bracket does not close.
std::optional<std::vector<std::string_view>> split(std::string_view v) {
  std::vector<std::string_view> parts;
  bool quoted = false, angled = false;
  size_t start = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    if (quoted) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        quoted = false;
      }
    } else if (angled) {
      if (c == '>') angled = false;
    } else if (c == '"') {
      quoted = true;
    } else if (c == '<') {
      angled = true;
    } else if (c == ',') {
      parts.push_back(v.substr(start, i - start));
      start = i + 1;
    }
  }
  if (quoted || angled) return std::nullopt;
  parts.push_back(v.substr(start));
  return parts;
}

bool relIsNext(std::string_view rel) {
  size_t i = 0;
  while (i < rel.size()) {
    while (i < rel.size() && isSpace(rel[i])) ++i;
    size_t j = i;
    while (j < rel.size() && !isSpace(rel[j])) ++j;
    if (rel.substr(i, j - i) == "next") return true;
    i = j;
  }
  return false;
}

}  // namespace

base::Expected<std::string> NextLink(const std::vector<std::string>& values) {
  std::optional<std::string> next;
  for (const std::string& v : values) {
    auto parts = split(v);
    if (!parts) return base::Error(errNoNext);
    for (std::string_view raw : *parts) {
      std::string_view part = trim(raw);
      const size_t close = part.find('>');
      if (part.empty() || part.front() != '<' || close == std::string_view::npos) {
        return base::Error(errNoNext);
      }
      auto ps = params(part.substr(close + 1));
      if (!ps) return base::Error(errNoNext);
      auto rel = ps->find("rel");
      if (rel == ps->end() || !relIsNext(rel->second)) continue;
      if (next) return base::Error(errNoNext);
      next = std::string(part.substr(1, close - 1));
    }
  }
  if (!next || next->empty()) return base::Error(errNoNext);
  return *next;
}

}  // namespace vrx_okta
