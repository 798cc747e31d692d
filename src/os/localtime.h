// The local time zone: the civil reading of an instant on this machine's clock, as the host's
// log lines print it.
#pragma once

#include <string>

#include "base/clock.h"
#include "base/timefmt.h"

namespace os {

// The reading of t in the local zone, with its offset from UTC.
base::CivilTime ToLocal(base::SysTime t);
// "Jan  2 15:04:05" in local time.
std::string LogStamp(base::SysTime t);

}  // namespace os
