#include "base/encoding.h"

#include <array>

namespace base {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode64(std::string_view data, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  const auto* b = reinterpret_cast<const unsigned char*>(data.data());
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = (uint32_t{b[i]} << 16) | (uint32_t{b[i + 1]} << 8) | b[i + 2];
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  const size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t{b[i]} << 16;
    if (rest == 2) v |= uint32_t{b[i + 1]} << 8;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

std::array<int8_t, 256> reverse(const char* alphabet) {
  std::array<int8_t, 256> r{};
  r.fill(-1);
  for (int i = 0; i < 64; ++i) r[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return r;
}

Error corrupt(size_t at) {
  return Error("illegal base64 data at input byte " + std::to_string(at), ErrorKind::kInvalid);
}

Expected<std::string> decode64(std::string_view text, const char* alphabet, bool padded) {
  static const auto kStdRev = reverse(kStd);
  static const auto kURLRev = reverse(kURL);
  const auto& rev = alphabet == kStd ? kStdRev : kURLRev;
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t n = 0;
  uint32_t acc = 0;
  int bits = 0;
  size_t quantum = 0;  // characters of the current group of four, padding included
  size_t padAt = std::string_view::npos;
  auto at = [&](size_t i) { return rev[static_cast<unsigned char>(text[i])]; };
  for (size_t i = 0; i < text.size(); ++i) {
    // Whole groups of four plain characters, nearly all of any text, go three bytes at a time.
    while (quantum == 0 && padAt == std::string_view::npos && i + 4 <= text.size()) {
      const int a = at(i), b = at(i + 1), c = at(i + 2), d = at(i + 3);
      if ((a | b | c | d) < 0) break;
      const uint32_t v = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | d;
      out[n++] = static_cast<char>(v >> 16);
      out[n++] = static_cast<char>((v >> 8) & 0xFF);
      out[n++] = static_cast<char>(v & 0xFF);
      i += 4;
    }
    if (i >= text.size()) break;
    const char c = text[i];
    if (padded && (c == '\r' || c == '\n')) continue;
    if (padded && c == '=') {
      if (quantum < 2) return corrupt(i);
      if (padAt == std::string_view::npos) padAt = i;
      ++quantum;
      if (quantum == 4) quantum = 0;
      continue;
    }
    const int v = at(i);
    if (v < 0 || padAt != std::string_view::npos) return corrupt(i);
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[n++] = static_cast<char>((acc >> bits) & 0xFF);
    }
    quantum = (quantum + 1) % 4;
  }
  out.resize(n);
  if (quantum == 1) return corrupt(text.size());
  if (padded && quantum != 0) return corrupt(text.size());
  // Unused low bits of the last character are ignored: peers' encoders do not all zero them.
  return out;
}

}  // namespace

std::string Base64Encode(std::string_view data) { return encode64(data, kStd, true); }
std::string Base64URLEncode(std::string_view data) { return encode64(data, kURL, false); }
Expected<std::string> Base64Decode(std::string_view text) { return decode64(text, kStd, true); }
Expected<std::string> Base64URLDecode(std::string_view text) { return decode64(text, kURL, false); }

std::string HexEncode(std::string_view data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (const char c : data) {
    out += kHex[static_cast<unsigned char>(c) >> 4];
    out += kHex[static_cast<unsigned char>(c) & 15];
  }
  return out;
}

Expected<std::string> HexDecode(std::string_view text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = nibble(text[i]);
    if (hi < 0) return Error("invalid hex byte at " + std::to_string(i), ErrorKind::kInvalid);
    if (i + 1 == text.size()) return Error("odd length hex string", ErrorKind::kInvalid);
    const int lo = nibble(text[i + 1]);
    if (lo < 0) return Error("invalid hex byte at " + std::to_string(i + 1), ErrorKind::kInvalid);
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

size_t DecodeRune(std::string_view text, size_t i, char32_t& r) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data()) + i;
  const size_t avail = text.size() - i;
  const unsigned char c = s[0];
  r = kRuneError;
  if (c < 0x80) {
    r = c;
    return 1;
  }
  size_t n;
  char32_t v;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte, excluding overlong forms
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, v = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, v = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, v = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 1;
  }
  if (avail < n || s[1] < lo || s[1] > hi) return 1;
  for (size_t k = 1; k < n; ++k) {
    if ((s[k] & 0xC0) != 0x80) return 1;
    v = (v << 6) | (s[k] & 0x3F);
  }
  r = v;
  return n;
}

void AppendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool IsValidUTF8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t r;
    const size_t n = DecodeRune(text, i, r);
    if (r == kRuneError && n == 1) return false;
    i += n;
  }
  return true;
}

std::string ToValidUTF8(std::string_view text, std::string_view replacement) {
  std::string out;
  out.reserve(text.size());
  bool inBad = false;
  for (size_t i = 0; i < text.size();) {
    char32_t r;
    const size_t n = DecodeRune(text, i, r);
    if (r == kRuneError && n == 1) {
      if (!inBad) out.append(replacement);
      inBad = true;
    } else {
      out.append(text.substr(i, n));
      inBad = false;
    }
    i += n;
  }
  return out;
}

namespace {

template <class Unit>
std::string unitsToUTF8(size_t count, Unit unit) {
  std::string out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const char32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < count) {
      const char32_t next = unit(i + 1);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        AppendRune(out, 0x10000 + ((u - 0xD800) << 10) + (next - 0xDC00));
        ++i;
        continue;
      }
    }
    AppendRune(out, u);  // a lone surrogate becomes U+FFFD here
  }
  return out;
}

}  // namespace

std::string UTF16LEToUTF8(std::string_view bytes) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t start = 0;
  bool big = false;
  if (bytes.size() >= 2 && b[0] == 0xFF && b[1] == 0xFE) start = 2;
  if (bytes.size() >= 2 && b[0] == 0xFE && b[1] == 0xFF) start = 2, big = true;
  const size_t count = (bytes.size() - start) / 2;
  std::string out = unitsToUTF8(count, [&](size_t i) -> char32_t {
    const unsigned char* p = b + start + 2 * i;
    return big ? char32_t(p[0] << 8 | p[1]) : char32_t(p[0] | p[1] << 8);
  });
  if ((bytes.size() - start) % 2 != 0) AppendRune(out, kRuneError);
  return out;
}

std::string UTF16ToUTF8(std::u16string_view units) {
  return unitsToUTF8(units.size(), [&](size_t i) -> char32_t { return units[i]; });
}

std::u16string UTF8ToUTF16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t r;
    i += DecodeRune(text, i, r);
    if (r >= 0x10000) {
      r -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (r >> 10));
      out += static_cast<char16_t>(0xDC00 + (r & 0x3FF));
    } else {
      out += static_cast<char16_t>(r);
    }
  }
  return out;
}

bool IsUnicodeSpace(char32_t c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace base
