/*
 * Converts between instants counted in nanoseconds and calendar readings, and between these and
 * text. The readers check each field and fill a CivilTime, which FromCivil turns into an instant
 * through DaysFromCivil; the writers go the other way through ToCivil and CivilFromDays. The
 * spaced and colon-less forms are made by editing RFC 3339 text at fixed positions, so they depend
 * on its exact layout. No state is kept between calls.
 */
#include "base/timefmt.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <limits>

#include "base/strings.h"

namespace base {
namespace {

constexpr int64_t kNsPerSec = 1'000'000'000;
constexpr int64_t kSecPerDay = 86400;
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Rounds toward minus infinity, where C++ division rounds toward zero: floorDiv(-1, 86400) is -1,
// not 0, so a moment just before 1970 falls on the day before.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1..12, since it indexes the table.
int daysIn(int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeap(year) ? 29 : kDays[month - 1];
}

std::string offsetText(int offset) {
  if (offset == 0) return "Z";
  const char sign = offset < 0 ? '-' : '+';
  // With the sign taken off, both divisions work on a positive number: -19800 prints as -05:30.
  // Odd seconds of an offset are dropped.
  const int a = offset < 0 ? -offset : offset;
  return fmt::format("{}{:02}:{:02}", sign, a / 3600, a / 60 % 60);
}

Error bad(std::string_view text, std::string_view why) {
  return Error(fmt::format("parsing time {} as RFC 3339: {}", Quote(text), why),
               ErrorKind::kInvalid);
}

// Reads n digits at text[at]; false when they are not all digits.
bool digits(std::string_view text, size_t at, size_t n, int64_t& v) {
  // Thanks to this check callers may ask for a field that lies past the end of a short text.
  if (at + n > text.size()) return false;
  v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace

int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, so that a leap day comes last in its year and shifts no month.
  // January and February belong to the year before: 1970-01-01 has y = 1969, era 4 and yoe 369.
  y -= m <= 2;
  const int64_t era = floorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  // Five months from March span 153 days, and the rounding yields their lengths of 31 and 30. For
  // 1 January this is (153 * 10 + 2) / 5 = 306.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For the
  // latter, 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t& year, int& month, int& day) {
  z += 719468;
  const int64_t era = floorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // Leap days are taken out before dividing by 365, or the last day of a leap year would count as
  // the next year. Day 0 has doe 135080, so yoe is (135080 - 92 + 3 - 0) / 365 = 369.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // Undoes the March shift: January and February go back to the later calendar year.
  year = yoe + era * 400 + (month <= 2);
}

CivilTime ToCivil(SysTime t, int offsetSeconds) {
  const int64_t ns = t.time_since_epoch().count();
  // The offset moves whole seconds only, so Nanos stays 0..999999999 even before 1970: -1 ns is
  // second -1 with 999999999 nanos, or 23:59:59.999999999 on 1969-12-31.
  int64_t secs = floorDiv(ns, kNsPerSec) + offsetSeconds;
  CivilTime c;
  c.Nanos = static_cast<int>(ns - floorDiv(ns, kNsPerSec) * kNsPerSec);
  c.OffsetSeconds = offsetSeconds;
  const int64_t days = floorDiv(secs, kSecPerDay);
  secs -= days * kSecPerDay;
  CivilFromDays(days, c.Year, c.Month, c.Day);
  c.Hour = static_cast<int>(secs / 3600);
  c.Minute = static_cast<int>(secs / 60 % 60);
  c.Second = static_cast<int>(secs % 60);
  return c;
}

Expected<SysTime> FromCivil(const CivilTime& c) {
  // A SysTime holds about ±292 years around 1970; years 1678..2261 always fit.
  if (c.Year < 1678 || c.Year > 2261) {
    return Error(fmt::format("time out of range: year {}", c.Year), ErrorKind::kInvalid);
  }
  // Only the year is checked here, so the other fields must be valid already. Subtracting the
  // offset leads to UTC: 12:00 at +02:00 is 10:00.
  const int64_t secs = DaysFromCivil(c.Year, c.Month, c.Day) * kSecPerDay + c.Hour * 3600 +
                       c.Minute * 60 + c.Second - c.OffsetSeconds;
  return SysTime(Duration(secs * kNsPerSec + c.Nanos));
}

std::string FormatRFC3339(const CivilTime& c, bool withFraction) {
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.Year, c.Month, c.Day,
                                c.Hour, c.Minute, c.Second);
  if (withFraction && c.Nanos != 0) {
    // Nine digits keep the leading zeros: 5000000 ns becomes 005000000, then 005. The trimming
    // stops in time because Nanos is not zero.
    std::string frac = fmt::format("{:09}", c.Nanos);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += offsetText(c.OffsetSeconds);
  return out;
}

std::string FormatRFC3339(SysTime t) { return FormatRFC3339(ToCivil(t), false); }
std::string FormatRFC3339Nano(SysTime t) { return FormatRFC3339(ToCivil(t), true); }

std::string FormatMoment(SysTime t) {
  std::string s = FormatRFC3339Nano(t);  // always ends in "Z"
  // The T is at position 10 because every year a SysTime can hold has four digits.
  s[10] = ' ';
  s.back() = ' ';
  return s + "+0000 UTC";
}

Expected<CivilTime> ParseRFC3339Civil(std::string_view text) {
  CivilTime c;
  int64_t v = 0;
  // Reads n digits into v, checks them against lo..hi and, unless `after` is 0, checks the
  // character that follows. Each call overwrites v, so its value must be stored before the next.
  auto field = [&](size_t at, size_t n, char after, int64_t lo, int64_t hi) {
    if (!digits(text, at, n, v) || v < lo || v > hi) return false;
    return after == 0 || (at + n < text.size() && text[at + n] == after);
  };
  if (!field(0, 4, '-', 0, 9999)) return bad(text, "bad year");
  c.Year = v;
  if (!field(5, 2, '-', 1, 12)) return bad(text, "bad month");
  c.Month = static_cast<int>(v);
  // The limit needs the year and month stored above: day 29 passes for 2024-02 and fails for
  // 2023-02.
  if (!field(8, 2, 'T', 1, daysIn(c.Year, c.Month))) return bad(text, "bad day");
  c.Day = static_cast<int>(v);
  if (!field(11, 2, ':', 0, 23)) return bad(text, "bad hour");
  c.Hour = static_cast<int>(v);
  if (!field(14, 2, ':', 0, 59)) return bad(text, "bad minute");
  c.Minute = static_cast<int>(v);
  if (!field(17, 2, 0, 0, 59)) return bad(text, "bad second");
  c.Second = static_cast<int>(v);
  size_t i = 19;
  if (i < text.size() && (text[i] == '.' || text[i] == ',')) {
    const size_t start = ++i;
    int64_t scale = 100'000'000;
    // The scale reaches 0 after nine digits, so later ones add nothing. A fraction of .5 adds 5 *
    // 100000000 ns.
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, scale /= 10) {
      c.Nanos += static_cast<int>((text[i] - '0') * scale);
    }
    if (i == start) return bad(text, "bad fraction");
  }
  if (i + 1 == text.size() && text[i] == 'Z') return c;
  // The exact length is required, so anything after the offset is refused.
  if (i + 6 != text.size() || (text[i] != '+' && text[i] != '-') || !field(i + 1, 2, ':', 0, 23)) {
    return bad(text, "bad time zone");
  }
  const int64_t hours = v;
  if (!field(i + 4, 2, 0, 0, 59)) return bad(text, "bad time zone");
  // For -05:30 this is (5 * 3600 + 30 * 60) * -1 = -19800.
  c.OffsetSeconds = static_cast<int>((hours * 3600 + v * 60) * (text[i] == '-' ? -1 : 1));
  return c;
}

Expected<SysTime> ParseRFC3339(std::string_view text) {
  TRY_ASSIGN(const CivilTime c, ParseRFC3339Civil(text));
  return FromCivil(c);
}

Expected<SysTime> ParseRFC1123(std::string_view text) {
  static constexpr std::string_view kDayNames[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  auto fail = [&](std::string_view why) {
    return Error(fmt::format("parsing time {} as RFC 1123: {}", Quote(text), why),
                 ErrorKind::kInvalid);
  };
  // The size test must come first, as fixed positions are read right after it. 27 covers the 26
  // characters up to the zone and at least one zone letter.
  if (text.size() < 27 || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' ||
      text[16] != ' ' || text[19] != ':' || text[22] != ':' || text[25] != ' ') {
    return fail("not of the form \"Mon, 02 Jan 2006 15:04:05 MST\"");
  }
  // The name must be a known one, but it is not compared with the date's real weekday.
  if (std::find(std::begin(kDayNames), std::end(kDayNames), text.substr(0, 3)) ==
      std::end(kDayNames)) {
    return fail("bad day name");
  }
  CivilTime c;
  const auto month = std::find(std::begin(kMonths), std::end(kMonths), text.substr(8, 3));
  if (month == std::end(kMonths)) return fail("bad month");
  c.Month = static_cast<int>(month - std::begin(kMonths)) + 1;
  int64_t v = 0;
  if (!digits(text, 12, 4, v)) return fail("bad year");
  c.Year = v;
  // Read after the month and year, although it stands before them, because daysIn needs both.
  if (!digits(text, 5, 2, v) || v < 1 || v > daysIn(c.Year, c.Month)) return fail("bad day");
  c.Day = static_cast<int>(v);
  if (!digits(text, 17, 2, v) || v > 23) return fail("bad hour");
  c.Hour = static_cast<int>(v);
  if (!digits(text, 20, 2, v) || v > 59) return fail("bad minute");
  c.Minute = static_cast<int>(v);
  if (!digits(text, 23, 2, v) || v > 59) return fail("bad second");
  c.Second = static_cast<int>(v);
  for (char ch : text.substr(26)) {
    if ((ch < 'A' || ch > 'Z') && (ch < 'a' || ch > 'z')) return fail("bad time zone");
  }
  return FromCivil(c);
}

std::string FormatSpacedUTC(SysTime t) {
  std::string out = FormatRFC3339(t);
  out[10] = ' ';
  out.pop_back();  // the Z
  return out;
}

Expected<SysTime> ParseSpacedUTC(std::string_view text) {
  // Nineteen characters leave no room for a fraction or a zone, so the Z added below is the only
  // one.
  if (text.size() != 19 || text[10] != ' ') {
    return Error(fmt::format("parsing time {}: not of the form 2006-01-02 15:04:05", Quote(text)),
                 ErrorKind::kInvalid);
  }
  std::string rfc(text);
  rfc[10] = 'T';
  rfc += 'Z';
  return ParseRFC3339(rfc);
}

std::string FormatRFC3339BasicOffset(SysTime t) {
  std::string out = FormatRFC3339(t);
  out.pop_back();  // the Z
  return out + "+0000";
}

Expected<SysTime> ParseRFC3339BasicOffset(std::string_view text) {
  const size_t n = text.size();
  if (n < 5 || (text[n - 5] != '+' && text[n - 5] != '-')) {
    return Error(fmt::format("parsing time {}: no numeric zone offset", Quote(text)),
                 ErrorKind::kInvalid);
  }
  // Puts the colon back: +0530 becomes +05:30. An offset that already has one is refused above,
  // since its fifth character from the end is a digit.
  std::string rfc(text.substr(0, n - 2));
  rfc += ':';
  rfc += text.substr(n - 2);
  return ParseRFC3339(rfc);
}

std::string FormatLogStamp(const CivilTime& c) {
  return fmt::format("{} {:>2} {:02}:{:02}:{:02}", kMonths[c.Month - 1], c.Day, c.Hour, c.Minute,
                     c.Second);
}

// Flooring keeps moments before 1970 in order: -1 ns is second -1, not 0.
int64_t UnixSeconds(SysTime t) { return floorDiv(t.time_since_epoch().count(), kNsPerSec); }
int64_t UnixMillis(SysTime t) { return floorDiv(t.time_since_epoch().count(), 1'000'000); }

SysTime FromUnixSeconds(int64_t seconds) {
  // Beyond 9223372036 seconds the count of nanoseconds would overflow 64 bits, so such input gives
  // the end of the range instead.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / kNsPerSec;
  if (seconds > kMax) return SysTime::max();
  if (seconds < -kMax) return SysTime::min();
  return SysTime(std::chrono::seconds(seconds));
}

SysTime FromUnixMillis(int64_t millis) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1'000'000;
  if (millis > kMax) return SysTime::max();
  if (millis < -kMax) return SysTime::min();
  return SysTime(std::chrono::milliseconds(millis));
}

}  // namespace base
