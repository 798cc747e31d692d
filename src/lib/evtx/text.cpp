/*
 * Turns raw EVTX byte runs into text: UTF-8 strings, GUIDs and SYSTEMTIME moments. UTF-16 input
 * goes through one converter, appendUnits, and the entry points differ in what they do before it:
 * trim trailing zeros, hand odd-length runs to ValidText, or read a length prefix from a Cursor.
 * FormatSysTime normalises its fields by turning them into a count of seconds and back into a
 * civil date. The functions share no state between calls.
 */
#include "lib/evtx/text.h"

#include <fmt/format.h>

namespace evtx {

std::string ValidText(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    char32_t r;
    const size_t n = base::DecodeRune(bytes, i, r);
    // The length test tells a stray byte from a U+FFFD that the input itself spells out in three
    // bytes; the latter is copied like other characters.
    if (r == base::kRuneError && n == 1) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.substr(i, n));
    }
    i += n;
  }
  return out;
}

namespace {

void appendUnits(std::string& out, std::string_view bytes) {
  const size_t units = bytes.size() / 2;
  out.reserve(out.size() + units);
  for (size_t i = 0; i < units; ++i) {
    const char32_t u = base::ReadLE16(bytes.data() + 2 * i);
    if (u < 0x80) {  // nearly every character of a log
      out.push_back(static_cast<char>(u));
      continue;
    }
    // A high surrogate in the last unit has no partner to read, so the bound on i + 1 lets it fall
    // through to U+FFFD.
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < units) {
      const char32_t low = base::ReadLE16(bytes.data() + 2 * (i + 1));
      if (low >= 0xDC00 && low < 0xE000) {
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600; the extra ++i steps over the
        // low half.
        base::AppendRune(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    base::AppendRune(out, u >= 0xD800 && u < 0xE000 ? base::kRuneError : u);
  }
}

}  // namespace

void AppendUTF16LEAsUTF8(std::string& out, std::string_view bytes) {
  if (bytes.empty() || bytes.size() % 2 != 0) {
    out += ValidText(bytes);
    return;
  }
  // Only the tail is trimmed: A, 0, B, 0, 0 becomes A, 0, B. A run of nothing but zeros appends
  // nothing.
  size_t units = bytes.size() / 2;
  while (units > 0 && base::ReadLE16(bytes.data() + 2 * (units - 1)) == 0) --units;
  appendUnits(out, bytes.substr(0, 2 * units));
}

std::string UTF16LEToUTF8(std::string_view bytes) {
  std::string out;
  AppendUTF16LEAsUTF8(out, bytes);
  return out;
}

std::string DecodeUTF16LE(std::string_view bytes) {
  std::string out;
  appendUnits(out, bytes);
  return out;
}

std::string ReadPrefixedUnicodeString(Cursor& c, bool terminated) {
  const uint64_t count = c.U16();
  // Computed in 64 bits, so a count of 65535 with a terminator gives 131072 bytes instead of
  // wrapping.
  const uint64_t n = (terminated ? count + 1 : count) * 2;
  // Bytes past the end read as zeros, and zero units are dropped: nothing is left of them.
  if (!c.Fits(n)) return {};
  return UTF16LEToUTF8(c.View(n));
}

EvtxGUID EvtxGUID::FromBytes(std::string_view b) {
  EvtxGUID g;
  g.Data1 = base::ReadLE32(b.data());
  g.Data2 = base::ReadLE16(b.data() + 4);
  g.Data3 = base::ReadLE16(b.data() + 6);
  for (size_t i = 0; i < 8; ++i) g.Data4[i] = static_cast<uint8_t>(b[8 + i]);
  return g;
}

std::string EvtxGUID::ToString() const {
  return fmt::format("{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}",
                     Data1, Data2, Data3, Data4[0], Data4[1], Data4[2], Data4[3], Data4[4],
                     Data4[5], Data4[6], Data4[7]);
}

namespace {

// Days from 1970-01-01 to the given proleptic Gregorian date (month 1..12).
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  // The year is counted from March, which puts the leap day last; January and February belong to
  // the year before.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first: y = -1 gives era -1 and
  // yoe 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void civilFromDays(int64_t z, int64_t& y, int64_t& m, int64_t& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = yoe + era * 400 + (m <= 2);
}

int64_t floorDiv(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

}  // namespace

std::string FormatSysTime(uint16_t year, uint16_t month, uint16_t day, uint16_t hour,
                          uint16_t minute, uint16_t second, uint16_t millis) {
  // Month 0 is December of the year before, month 13 January of the next.
  const int64_t m0 = int64_t{month} - 1;
  const int64_t y = int64_t{year} + floorDiv(m0, 12);
  const int64_t m = m0 - floorDiv(m0, 12) * 12 + 1;
  const int64_t days = daysFromCivil(y, m, 1) + int64_t{day} - 1;
  const int64_t secs =
      days * 86400 + int64_t{hour} * 3600 + int64_t{minute} * 60 + second + millis / 1000;
  const int64_t ms = millis % 1000;
  // Moments before 1970 are negative, and rounding down keeps the time of day positive: -1 second
  // is day -1 at 23:59:59.
  const int64_t dayNo = floorDiv(secs, 86400);
  const int64_t tod = secs - dayNo * 86400;
  int64_t cy, cm, cd;
  civilFromDays(dayNo, cy, cm, cd);
  std::string out = cy < 0 ? fmt::format("-{:04d}", -cy) : fmt::format("{:04d}", cy);
  out += fmt::format("-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", cm, cd, tod / 3600, tod / 60 % 60,
                     tod % 60);
  // 120 ms prints as ".12". Since ms is not zero here, the trimming loop meets another digit
  // before the string runs empty.
  if (ms != 0) {
    std::string frac = fmt::format("{:03d}", ms);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  out += " +0000 UTC";
  return out;
}

}  // namespace evtx
