#include "os/localtime.h"

#include <time.h>

namespace os {

base::CivilTime ToLocal(base::SysTime t) {
  const int64_t secs = base::UnixSeconds(t);
  const time_t tt = static_cast<time_t>(secs);
  tm local = {};
  if (::localtime_r(&tt, &local) == nullptr) return base::ToCivil(t);
  return base::ToCivil(t, static_cast<int>(local.tm_gmtoff));
}

std::string LogStamp(base::SysTime t) { return base::FormatLogStamp(ToLocal(t)); }

}  // namespace os
