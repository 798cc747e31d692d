// Texts of times and values as the host's log lines print them.
#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"

namespace host {

// Local time as "Jan  2 15:04:05": month abbreviation, day padded with a blank, hh:mm:ss.
std::string LogTime(base::SysTime t);
// A duration as "1m0s", "2.5s", "500ms".
std::string DurationText(base::Duration d);
// A text in double quotes with escapes.
std::string QuoteText(std::string_view s);

}  // namespace host
