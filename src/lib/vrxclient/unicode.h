// The few Unicode properties the option checks need: UTF-8 decoding, white space and the
// control and format (invisible) character classes.
#pragma once

#include <cstdint>
#include <string_view>

namespace vrxclient::unicode {

inline constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes the code point at s[pos] and advances pos; kInvalid (advancing one byte) for a byte
// that does not start a well-formed sequence, including surrogates and overlong forms.
char32_t Decode(std::string_view s, size_t& pos);
bool IsValidUTF8(std::string_view s);
bool IsSpace(char32_t c);
// General category Cc.
bool IsControl(char32_t c);
// General category Cf (soft hyphen, zero-width space, bidirectional marks, ...).
bool IsFormat(char32_t c);
// s without leading and trailing white space (s must be valid UTF-8).
std::string_view TrimSpace(std::string_view s);

}  // namespace vrxclient::unicode
