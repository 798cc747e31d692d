#include "os/localtime.h"

#include <windows.h>

namespace os {

// The zone's rule for that very instant (daylight saving included) comes from the system;
// the offset is the difference between the local and the UTC readings.
base::CivilTime ToLocal(base::SysTime t) {
  const base::CivilTime utc = base::ToCivil(t);
  SYSTEMTIME st{};
  st.wYear = static_cast<WORD>(utc.Year);
  st.wMonth = static_cast<WORD>(utc.Month);
  st.wDay = static_cast<WORD>(utc.Day);
  st.wHour = static_cast<WORD>(utc.Hour);
  st.wMinute = static_cast<WORD>(utc.Minute);
  st.wSecond = static_cast<WORD>(utc.Second);
  SYSTEMTIME local{};
  if (utc.Year < 1601 || utc.Year > 30827 ||
      !::SystemTimeToTzSpecificLocalTimeEx(nullptr, &st, &local)) {
    return utc;
  }
  const int64_t localSecs =
      base::DaysFromCivil(local.wYear, local.wMonth, local.wDay) * 86400 + local.wHour * 3600 +
      local.wMinute * 60 + local.wSecond;
  const int64_t utcSecs = base::DaysFromCivil(utc.Year, utc.Month, utc.Day) * 86400 +
                          utc.Hour * 3600 + utc.Minute * 60 + utc.Second;
  return base::ToCivil(t, static_cast<int>(localSecs - utcSecs));
}

std::string LogStamp(base::SysTime t) { return base::FormatLogStamp(ToLocal(t)); }

}  // namespace os
