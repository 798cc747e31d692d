#include "support/vendorerr/decode.h"

#include <array>
#include <cstdint>

#include "base/encoding.h"

namespace vendorerr {
namespace {

constexpr int kMaxPasses = 5;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hexadecimal digits at text[i..i+4), or -1.
int32_t hex4(std::string_view text, size_t i) {
  if (i + 4 > text.size()) return -1;
  int32_t v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    const int d = hexValue(text[k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

bool isHighSurrogate(int32_t v) { return v >= 0xD800 && v <= 0xDBFF; }
bool isLowSurrogate(int32_t v) { return v >= 0xDC00 && v <= 0xDFFF; }

// \uHHHH\uLLLL pairs first, so that the escapes pass below sees only lone halves.
std::string decodeSurrogatePairs(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\\' && i + 12 <= text.size() && text[i + 1] == 'u' && text[i + 6] == '\\' &&
        text[i + 7] == 'u') {
      const int32_t hi = hex4(text, i + 2);
      const int32_t lo = hex4(text, i + 8);
      if (isHighSurrogate(hi) && isLowSurrogate(lo)) {
        base::AppendRune(out,
                         static_cast<char32_t>(0x10000 + ((hi - 0xD800) << 10) + (lo - 0xDC00)));
        i += 12;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

std::string decodeJSONEscapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out += text[i++];
      continue;
    }
    const char c = text[i + 1];
    switch (c) {
      case 'u': {
        const int32_t v = hex4(text, i + 2);
        if (v < 0) break;
        const bool surrogate = v >= 0xD800 && v <= 0xDFFF;
        base::AppendRune(out, surrogate ? base::kRuneError : static_cast<char32_t>(v));
        i += 6;
        continue;
      }
      case '"':
      case '\\':
      case '/':
        out += c;
        i += 2;
        continue;
      case 'b':
        out += '\b';
        i += 2;
        continue;
      case 'f':
        out += '\f';
        i += 2;
        continue;
      case 'n':
        out += '\n';
        i += 2;
        continue;
      case 'r':
        out += '\r';
        i += 2;
        continue;
      case 't':
        out += '\t';
        i += 2;
        continue;
      default:
        break;
    }
    out += text[i++];
  }
  return out;
}

// HTML5 maps references to C1 controls onto the characters Windows-1252 puts there.
constexpr std::array<char32_t, 32> kC1Replacements = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

char32_t numericReference(uint32_t v) {
  if (v >= 0x80 && v <= 0x9F) return kC1Replacements[v - 0x80];
  if (v == 0 || (v >= 0xD800 && v <= 0xDFFF) || v > 0x10FFFF) return base::kRuneError;
  return v;
}

struct NamedReference {
  std::string_view name;
  char value;
};
constexpr std::array<NamedReference, 9> kNamedReferences = {{{"amp", '&'},
                                                             {"lt", '<'},
                                                             {"gt", '>'},
                                                             {"quot", '"'},
                                                             {"apos", '\''},
                                                             {"AMP", '&'},
                                                             {"LT", '<'},
                                                             {"GT", '>'},
                                                             {"QUOT", '"'}}};

// The reference starting at text[i] ('&'): its length and what it stands for, or 0.
size_t matchReference(std::string_view text, size_t i, std::string& decoded) {
  const std::string_view rest = text.substr(i + 1);
  for (const NamedReference& ref : kNamedReferences) {
    if (rest.size() > ref.name.size() && rest.substr(0, ref.name.size()) == ref.name &&
        rest[ref.name.size()] == ';') {
      decoded.assign(1, ref.value);
      return ref.name.size() + 2;
    }
  }
  if (rest.empty() || rest[0] != '#') return 0;
  const bool hex = rest.size() > 1 && (rest[1] == 'x' || rest[1] == 'X');
  const size_t first = hex ? 2 : 1;
  const size_t maxDigits = hex ? 6 : 7;
  size_t k = first;
  uint32_t v = 0;
  while (k < rest.size() && k - first < maxDigits) {
    const int d = hex ? hexValue(rest[k]) : (rest[k] >= '0' && rest[k] <= '9' ? rest[k] - '0' : -1);
    if (d < 0) break;
    v = v * (hex ? 16 : 10) + static_cast<uint32_t>(d);
    ++k;
  }
  if (k == first || k >= rest.size() || rest[k] != ';') return 0;
  decoded.clear();
  base::AppendRune(decoded, numericReference(v));
  return k + 2;
}

std::string decodeReferences(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::string decoded;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '&') {
      if (const size_t n = matchReference(text, i, decoded)) {
        out += decoded;
        i += n;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

}  // namespace

std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hexValue(text[i + 1]);
      const int lo = hexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 3;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

std::string DecodeOnce(std::string_view text) {
  std::string s = decodeSurrogatePairs(text);
  s = decodeJSONEscapes(s);
  s = decodeReferences(s);
  s = PercentDecode(s);
  return base::ToValidUTF8(s, "?");
}

std::optional<std::string> Canonicalize(std::string_view text, const PassStep& step) {
  std::string current = base::ToValidUTF8(text, "?");
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    if (step) current = step(current, pass);
    std::string decoded = DecodeOnce(current);
    if (decoded == current) return current;
    current = std::move(decoded);
  }
  return std::nullopt;
}

}  // namespace vendorerr
