// Redaction: a secret hidden under up to four layers of mixed encodings (each character
// spelled its own way: plain, percent-encoded, JSON-escaped, as a decimal, hexadecimal or named
// character reference, a space as "+") must leave no 6 consecutive bytes of itself, nor the
// whole of a shorter one, in the result. The input chooses the secrets and every spelling.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "support/vendorerr/redact.h"

namespace {

class Choices {
 public:
  Choices(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Next() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::string Bytes(size_t n) {
    std::string out;
    while (n-- > 0 && pos_ < size_) out += static_cast<char>(data_[pos_++]);
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

std::string hex(uint32_t v, int width, bool upper) {
  static const char* lower = "0123456789abcdef";
  static const char* capital = "0123456789ABCDEF";
  std::string out;
  do {
    out.insert(out.begin(), (upper ? capital : lower)[v & 15]);
    v >>= 4;
  } while (v != 0);
  while (static_cast<int>(out.size()) < width) out.insert(out.begin(), '0');
  return out;
}

std::string jsonEscape(char32_t c, bool upper) {
  if (c <= 0xFFFF) return "\\u" + hex(c, 4, upper);
  const uint32_t v = c - 0x10000;
  return "\\u" + hex(0xD800 + (v >> 10), 4, upper) + "\\u" + hex(0xDC00 + (v & 0x3FF), 4, upper);
}

std::string named(char32_t c, bool upper) {
  switch (c) {
    case '"':
      return upper ? "&QUOT;" : "&quot;";
    case '&':
      return upper ? "&AMP;" : "&amp;";
    case '<':
      return upper ? "&LT;" : "&lt;";
    case '>':
      return upper ? "&GT;" : "&gt;";
    case '\'':
      return "&apos;";
    default:
      return "";
  }
}

std::string shortEscape(char32_t c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '/':
      return "\\/";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      return "";
  }
}

// One character in the spelling the input picks.
std::string spell(char32_t c, std::string_view utf8, Choices& in) {
  const uint8_t pick = in.Next();
  const bool upper = (pick & 0x80) != 0;
  const int zeros = (pick >> 4) & 3;
  switch (pick % 8) {
    case 1: {
      std::string out;
      for (const unsigned char b : utf8) out += "%" + hex(b, 2, upper);
      return out;
    }
    case 2:
      return jsonEscape(c, upper);
    case 3:
      return "&#" + std::string(zeros, '0') + std::to_string(c) + ";";
    case 4:
      return std::string("&#") + (upper ? "X" : "x") + std::string(zeros, '0') +
             hex(c, 1, (pick & 0x40) != 0) + ";";
    case 5:
      if (auto n = named(c, upper); !n.empty()) return n;
      break;
    case 6:
      if (auto e = shortEscape(c); !e.empty()) return e;
      break;
    case 7:
      if (c == ' ') return "+";
      break;
    default:
      break;
  }
  return std::string(utf8);
}

// A layer of encoding over the whole text, each character spelled independently.
std::string encodeLayer(std::string_view text, Choices& in) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    char32_t c;
    const size_t n = base::DecodeRune(text, i, c);
    out += spell(c, text.substr(i, n), in);
    i += n;
  }
  return out;
}

std::string replaceAll(std::string text, std::string_view what, std::string_view with) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Choices in(data, size);
  const int layers = in.Next() % 5;
  const int count = 1 + in.Next() % 2;
  std::vector<std::string> secrets;
  for (int i = 0; i < count; ++i) secrets.push_back(in.Bytes(in.Next() % 33));

  std::string text = "error: ";
  for (const std::string& s : secrets) text += s + " and ";
  text += "end";
  for (int i = 0; i < layers; ++i) text = encodeLayer(text, in);

  std::string out = vendorerr::Redact(text, true, secrets);
  // The markers' own letters are no leak; set them apart so no window can span one.
  out = replaceAll(std::move(out), vendorerr::kUndecodable, "\x01");
  out = replaceAll(std::move(out), vendorerr::kRedacted, "\x01");
  for (const std::string& raw : secrets) {
    const std::string_view s = vendorerr::TrimSecret(raw);
    if (s.size() < 4 || s.find('\x01') != std::string_view::npos) continue;
    const size_t w = s.size() < 6 ? s.size() : 6;
    for (size_t k = 0; k + w <= s.size(); ++k) {
      if (out.find(s.substr(k, w)) != std::string::npos) std::abort();
    }
  }
  return 0;
}
