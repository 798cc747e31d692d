/*
 * Small text helpers: quoting for display, strict boolean parsing, finding the login part of a
 * URL, and case, trimming and splitting. Quote decodes UTF-8 and judges whole characters, while
 * the case and space helpers work on single bytes and touch ASCII only. TrimSpace and Split return
 * views into their argument, which must outlive the result.
 */
#include "base/strings.h"

#include "base/encoding.h"

namespace base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Whether a decoded character prints. Controls, format characters, separators other than
// the ASCII space, private-use characters and non-characters do not; unassigned code points
// are treated as printable, since telling them apart needs the full Unicode tables.
bool isPrint(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r <= 0xA0) return false;
  switch (r) {
    case 0xAD:
    case 0x61C:
    case 0x6DD:
    case 0x70F:
    case 0x1680:
    case 0x180E:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
      return false;
    default:
      break;
  }
  if ((r >= 0x600 && r <= 0x605) || (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202E) ||
      (r >= 0x2060 && r <= 0x206F) || (r >= 0xD800 && r <= 0xF8FF) ||
      (r >= 0xFFF9 && r <= 0xFFFB) || (r >= 0xFDD0 && r <= 0xFDEF) || (r & 0xFFFE) == 0xFFFE ||
      r >= 0xF0000 || (r >= 0xE0000 && r <= 0xE007F) || (r >= 0x1D173 && r <= 0x1D17A)) {
    return false;
  }
  return true;
}

// Writes exactly `digits` hex digits, highest first, with leading zeros: 0xa with 2 digits gives
// "0a".
void appendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

// Bytes from 0x80 up pass through unchanged, so UTF-8 sequences stay intact and the locale plays
// no part.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (size_t i = 0; i < text.size();) {
    char32_t r = 0;
    const size_t n = DecodeRune(text, i, r);
    // A length of 1 marks a byte that is not valid UTF-8, shown as \xHH. A real U+FFFD in the text
    // is three bytes long, so it goes on to the switch and is kept as is.
    if (r == kRuneError && n == 1) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text[i]), 2);
      i += n;
      continue;
    }
    switch (r) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      default:
        if (isPrint(r)) {
          out.append(text.substr(i, n));
        } else if (r < 0x20 || r == 0x7F) {
          out += "\\x";
          appendHex(out, r, 2);
        } else if (r < 0x10000) {
          out += "\\u";
          appendHex(out, r, 4);
        } else {
          out += "\\U";
          appendHex(out, r, 8);
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

// Only these exact spellings count; "tRUE", " true" and the empty string give std::nullopt.
std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return std::nullopt;
}

// Returns the offset, counted from the beginning of text, of the "@" that ends the login, or npos
// when there is none. start should be where the login or host begins, just after "://".
std::size_t URLLoginEnd(std::string_view text, std::size_t start) {
  const size_t first = text.find('@', start);
  if (first == std::string_view::npos) return first;
  // An "@" past a delimiter is in the path or query ("wss://h:9/x?user=a@b") unless what comes
  // before that delimiter cannot be a host and port, as "u:s3cret" of "u:s3cret/pw@h" cannot.
  if (const size_t delim = text.find_first_of("/?#", start); delim < first) {
    const std::string_view host = text.substr(start, delim - start);
    const size_t colon = host.rfind(':');
    // True with no colon at all, with a bracketed address such as "[::1]", whose last colon is not
    // a port mark, or with nothing but digits after the last colon. In "u:s3cret" the "s3cret"
    // fails the digit test, so the search goes on.
    const bool hostPort = colon == std::string_view::npos || host.ends_with(']') ||
                          host.find_first_not_of("0123456789", colon + 1) == std::string_view::npos;
    if (hostPort) return std::string_view::npos;
  }
  // Takes the last "@" before the next delimiter, so a password may itself contain one: in
  // "u:p@ss@h/x" the first is at 3, the delimiter at 8, and the result is 6.
  return text.substr(0, text.find_first_of("/?#", first)).rfind('@');
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Folding ASCII letters never changes the length, so strings of different sizes cannot be equal.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string ToLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

std::string ToUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = upper(c);
  return out;
}

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

// Always gives one part more than there are separators: "a,,b" gives "a", "", "b", and an empty
// text gives one empty part. sep must not be empty, since its length is what moves start past each
// find.
std::vector<std::string_view> Split(std::string_view text, std::string_view sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t at; (at = text.find(sep, start)) != std::string_view::npos; start = at + sep.size()) {
    parts.push_back(text.substr(start, at - start));
  }
  parts.push_back(text.substr(start));
  return parts;
}

}  // namespace base
