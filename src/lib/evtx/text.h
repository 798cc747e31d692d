// The text forms of the decoder: UTF-16 strings as UTF-8, GUIDs, SYSTEMTIME moments and SIDs.
// Every text that leaves here is valid UTF-8, with each stray byte of a raw byte run replaced
// by U+FFFD, which is what the record's JSON form would carry anyway.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/evtx/cursor.h"

namespace evtx {

// Raw bytes as valid UTF-8: each byte that starts no valid sequence becomes one U+FFFD.
std::string ValidText(std::string_view bytes);

// An empty or odd-length run is returned as it is (made valid). Otherwise the bytes are
// 16-bit little-endian units: trailing zero units are dropped, and an unpaired surrogate
// becomes U+FFFD.
std::string UTF16LEToUTF8(std::string_view bytes);
// As UTF16LEToUTF8, appended to out: a caller that reuses out spares an allocation per text.
void AppendUTF16LEAsUTF8(std::string& out, std::string_view bytes);
// The units as they are, zeros included (an odd last byte is ignored).
std::string DecodeUTF16LE(std::string_view bytes);

// A 16-bit character count, then that many characters, plus a terminator when `terminated`.
std::string ReadPrefixedUnicodeString(Cursor& c, bool terminated);

// A GUID as the format stores it: one 32-bit and two 16-bit little-endian fields, then 8
// bytes. ToString gives upper-case hexadecimal without braces.
struct EvtxGUID {
  uint32_t Data1 = 0;
  uint16_t Data2 = 0;
  uint16_t Data3 = 0;
  std::array<uint8_t, 8> Data4{};

  static EvtxGUID FromBytes(std::string_view b);  // b holds at least 16 bytes
  std::string ToString() const;
};

// The eight 16-bit SYSTEMTIME fields as a UTC moment ("2021-03-04 05:06:07.12 +0000 UTC").
// Fields out of range carry over as in calendar arithmetic; the day of week is ignored.
std::string FormatSysTime(uint16_t year, uint16_t month, uint16_t day, uint16_t hour,
                          uint16_t minute, uint16_t second, uint16_t millis);

}  // namespace evtx
