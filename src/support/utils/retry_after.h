// The Retry-After header as adapters honour it: whole seconds, or an HTTP date in any of its
// three forms. Servers may name any number or any year, so the results saturate.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/clock.h"

namespace utils {

// 0 for an empty, negative, unreadable or past value; kMaxDuration for more seconds than a
// duration holds.
base::Duration ParseRetryAfter(std::string_view text, base::SysTime now);

// An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT" or
// "Sun Nov  6 08:49:37 1994") as Unix seconds; nothing for any other text or a day the month
// does not have.
std::optional<int64_t> ParseHTTPDate(std::string_view text);

// The time from now until `at` Unix seconds: 0 when that is not ahead, kMaxDuration when it is
// further than a duration holds.
base::Duration UntilUnixSeconds(int64_t at, base::SysTime now);

}  // namespace utils
