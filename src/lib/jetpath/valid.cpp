// Strict validation. Containers are tracked on a stack of our own rather than by recursion, so
// a body made of a million opening brackets is refused without exhausting the thread's stack.
#include <array>
#include <vector>

#include "lib/jetpath/internal.h"

namespace jetpath {
namespace {

bool isWS(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skipWS(std::string_view s, size_t i) {
  while (i < s.size() && isWS(s[i])) ++i;
  return i;
}

// Bytes that a string holds as they are: not a control byte, quote or backslash.
constexpr auto kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 256; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

// i is after the opening quote; on success i is after the closing one.
bool validString(std::string_view s, size_t& i) {
  while (i < s.size()) {
    while (i < s.size() && kPlain[static_cast<unsigned char>(s[i])]) ++i;
    if (i >= s.size()) return false;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20) return false;
    if (c == '"') {
      ++i;
      return true;
    }
    if (c == '\\') {
      if (++i >= s.size()) return false;
      switch (s[i]) {
        case '"':
        case '/':
        case '\\':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          break;
        case 'u':
          for (int k = 1; k <= 4; ++k) {
            if (i + k >= s.size()) return false;
            const char h = s[i + k];
            if (!isDigit(h) && !(h >= 'a' && h <= 'f') && !(h >= 'A' && h <= 'F')) return false;
          }
          i += 4;
          break;
        default:
          return false;
      }
    }
    ++i;
  }
  return false;
}

bool digits(std::string_view s, size_t& i) {
  const size_t start = i;
  while (i < s.size() && isDigit(s[i])) ++i;
  return i > start;
}

bool validNumber(std::string_view s, size_t& i) {
  if (s[i] == '-') ++i;
  if (i >= s.size() || !isDigit(s[i])) return false;
  if (s[i] == '0') {
    ++i;
  } else {
    digits(s, i);
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits(s, i)) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits(s, i)) return false;
  }
  return true;
}

bool validWord(std::string_view s, size_t& i, std::string_view word) {
  if (s.substr(i, word.size()) != word) return false;
  i += word.size();
  return true;
}

// A key, blanks and the colon; i is at the key's opening quote.
bool validKey(std::string_view s, size_t& i) {
  if (i >= s.size() || s[i] != '"') return false;
  ++i;
  if (!validString(s, i)) return false;
  i = skipWS(s, i);
  if (i >= s.size() || s[i] != ':') return false;
  ++i;
  return true;
}

bool validAny(std::string_view s, size_t& i) {
  std::vector<char> open;  // the containers around the value being read
  for (;;) {
    // A value is expected at i.
    i = skipWS(s, i);
    if (i >= s.size()) return false;
    bool scalar = true;
    switch (s[i]) {
      case '"':
        ++i;
        if (!validString(s, i)) return false;
        break;
      case '[':
        i = skipWS(s, i + 1);
        if (i < s.size() && s[i] == ']') {
          ++i;
        } else {
          open.push_back('[');
          scalar = false;
        }
        break;
      case '{':
        i = skipWS(s, i + 1);
        if (i < s.size() && s[i] == '}') {
          ++i;
        } else {
          if (!validKey(s, i)) return false;
          open.push_back('{');
          scalar = false;
        }
        break;
      case 't':
        if (!validWord(s, i, "true")) return false;
        break;
      case 'f':
        if (!validWord(s, i, "false")) return false;
        break;
      case 'n':
        if (!validWord(s, i, "null")) return false;
        break;
      default:
        if (s[i] != '-' && !isDigit(s[i])) return false;
        if (!validNumber(s, i)) return false;
    }
    if (!scalar) continue;
    // A value ended: close containers until one continues with a comma.
    for (;;) {
      if (open.empty()) return true;
      i = skipWS(s, i);
      if (i >= s.size()) return false;
      const char close = open.back() == '[' ? ']' : '}';
      if (s[i] == close) {
        ++i;
        open.pop_back();
        continue;
      }
      if (s[i] != ',') return false;
      ++i;
      if (open.back() == '{') {
        i = skipWS(s, i);
        if (!validKey(s, i)) return false;
      }
      break;
    }
  }
}

}  // namespace

bool Valid(std::string_view text) {
  size_t i = skipWS(text, 0);
  if (i >= text.size()) return false;
  if (!validAny(text, i)) return false;
  return skipWS(text, i) == text.size();
}

bool ValidBytes(std::string_view bytes) { return Valid(bytes); }

}  // namespace jetpath
