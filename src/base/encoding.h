// Byte encodings: Base64 (standard, and the URL alphabet without padding), hexadecimal, UTF-8
// checking and repair, UTF-16 to UTF-8 and back, little-endian integer reading for the binary
// formats we parse, and the big-endian counters that tracked sources use as positions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/expected.h"

namespace base {

std::string Base64Encode(std::string_view data);     // standard alphabet, padded
std::string Base64URLEncode(std::string_view data);  // URL alphabet, no padding
// Standard alphabet with padding; line feeds and carriage returns are skipped.
Expected<std::string> Base64Decode(std::string_view text);
// URL alphabet without padding.
Expected<std::string> Base64URLDecode(std::string_view text);

std::string HexEncode(std::string_view data);  // lower case
Expected<std::string> HexDecode(std::string_view text);

inline constexpr char32_t kRuneError = 0xFFFD;
// Decodes the character at text[i] (i < size) into r and returns its length in bytes. A byte
// that does not start a valid, shortest-form sequence gives r = kRuneError and length 1.
size_t DecodeRune(std::string_view text, size_t i, char32_t& r);
void AppendRune(std::string& out, char32_t r);  // r outside Unicode appends U+FFFD

bool IsValidUTF8(std::string_view text);
// Unicode's White_Space property: the ASCII spaces and controls \t to \r, U+0085, U+00A0 and the
// separators of category Z.
bool IsUnicodeSpace(char32_t c);
// Each run of bytes that is no UTF-8 becomes one `replacement` (U+FFFD by default).
std::string ToValidUTF8(std::string_view text, std::string_view replacement = "\xEF\xBF\xBD");

// UTF-16 little-endian bytes as UTF-8. A leading byte-order mark is dropped (a big-endian one
// switches the byte order); unpaired surrogates and an odd last byte become U+FFFD.
std::string UTF16LEToUTF8(std::string_view bytes);
// Code units as UTF-8 (no byte-order mark handling), and back; what Windows calls take.
std::string UTF16ToUTF8(std::u16string_view units);
std::u16string UTF8ToUTF16(std::string_view text);

// Eight bytes, most significant first; and back from at most eight bytes.
inline std::string BigEndian64(uint64_t v) {
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i) {
    out[static_cast<size_t>(i)] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
  return out;
}
inline uint64_t ReadBigEndian64(std::string_view b) {
  uint64_t v = 0;
  for (unsigned char c : b) v = (v << 8) | c;
  return v;
}

// Little-endian integers at p; the caller has checked that enough bytes follow.
inline uint16_t ReadLE16(const void* p) {
  const auto* b = static_cast<const unsigned char*>(p);
  return static_cast<uint16_t>(b[0] | (b[1] << 8));
}
inline uint32_t ReadLE32(const void* p) {
  const auto* b = static_cast<const unsigned char*>(p);
  return uint32_t{b[0]} | (uint32_t{b[1]} << 8) | (uint32_t{b[2]} << 16) | (uint32_t{b[3]} << 24);
}
inline uint64_t ReadLE64(const void* p) {
  return uint64_t{ReadLE32(p)} |
         (uint64_t{ReadLE32(static_cast<const unsigned char*>(p) + 4)} << 32);
}

}  // namespace base
