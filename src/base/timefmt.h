// Calendar time as the system writes and reads it: RFC 3339 stamps ("2026-01-02T15:04:05Z",
// with a fraction or an offset), the host's log stamp ("Jan  2 15:04:05") and Unix seconds and
// milliseconds. The calendar arithmetic is our own, so it behaves the same on every system;
// the local time zone comes from os/ (os::ToLocal).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/expected.h"

namespace base {

// A wall-clock reading in some zone: `offsetSeconds` east of UTC.
struct CivilTime {
  int64_t Year = 1970;
  int Month = 1;  // 1..12
  int Day = 1;    // 1..31
  int Hour = 0, Minute = 0, Second = 0;
  int Nanos = 0;
  int OffsetSeconds = 0;
};

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t year, int month, int day);
void CivilFromDays(int64_t days, int64_t& year, int& month, int& day);

// The civil reading of t at a fixed offset (UTC by default), and the instant of a reading.
CivilTime ToCivil(SysTime t, int offsetSeconds = 0);
// Fails when the reading lies outside what a SysTime holds (years 1678 to 2261).
Expected<SysTime> FromCivil(const CivilTime& c);

// "2006-01-02T15:04:05Z" in UTC, whole seconds.
std::string FormatRFC3339(SysTime t);
// The same with the fraction of a second, trailing zeros trimmed ("...05.5Z").
std::string FormatRFC3339Nano(SysTime t);
// As messages print a moment: "2006-01-02 15:04:05.5 +0000 UTC", the fraction trimmed.
std::string FormatMoment(SysTime t);
// A civil reading with its offset ("Z" for zero, else "+hh:mm"), optionally with the fraction.
std::string FormatRFC3339(const CivilTime& c, bool withFraction);

// Reads "YYYY-MM-DDThh:mm:ss[.fraction](Z|+hh:mm|-hh:mm)". Digits beyond nanoseconds are
// dropped. ParseRFC3339Civil keeps the offset and accepts any four-digit year.
Expected<CivilTime> ParseRFC3339Civil(std::string_view text);
Expected<SysTime> ParseRFC3339(std::string_view text);

// Reads "Mon, 02 Jan 2006 15:04:05 MST": day name, two-digit day, month name, four-digit
// year, time to the second and zone letters. The letters name no offset that could be trusted
// (many abbreviations mean different zones), so the reading is taken as UTC.
Expected<SysTime> ParseRFC1123(std::string_view text);

// "2006-01-02 15:04:05": UTC, whole seconds, a space between the date and the time of day, as
// some vendors' query languages write it. The reader takes exactly that form.
std::string FormatSpacedUTC(SysTime t);
Expected<SysTime> ParseSpacedUTC(std::string_view text);

// "2006-01-02T15:04:05+0000": UTC, whole seconds, a numeric offset without its colon. The
// reader takes any such offset, and a fraction of a second.
std::string FormatRFC3339BasicOffset(SysTime t);
Expected<SysTime> ParseRFC3339BasicOffset(std::string_view text);

// "Jan  2 15:04:05": month abbreviation, the day right-aligned in two characters, 24-hour
// time. Give it a local reading (os::ToLocal) for the host's log lines.
std::string FormatLogStamp(const CivilTime& c);

// Unix time: the floor of t in seconds or milliseconds, and back (saturating).
int64_t UnixSeconds(SysTime t);
int64_t UnixMillis(SysTime t);
SysTime FromUnixSeconds(int64_t seconds);
SysTime FromUnixMillis(int64_t millis);

}  // namespace base
