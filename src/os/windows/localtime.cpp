#include "os/localtime.h"

#include <time.h>

namespace os {

// The C runtime's local time follows the system's zone, or TZ when that is set; the offset is
// the difference between the local and the UTC readings of the same second.
base::CivilTime ToLocal(base::SysTime t) {
  const int64_t secs = base::UnixSeconds(t);
  const __time64_t tt = static_cast<__time64_t>(secs);
  tm local = {};
  if (::_localtime64_s(&local, &tt) != 0) return base::ToCivil(t);
  const int64_t localSecs =
      base::DaysFromCivil(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday) * 86400 +
      local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
  return base::ToCivil(t, static_cast<int>(localSecs - secs));
}

std::string LogStamp(base::SysTime t) { return base::FormatLogStamp(ToLocal(t)); }

}  // namespace os
