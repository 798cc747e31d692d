// The Retry-After header as adapters honour it: whole seconds, or an HTTP date in any of its
// three forms. Servers may name any number or any year, so the results saturate. Vendors differ
// in which numbers they send and how long a wait they may ask for; those differences are the
// rules' parameters, so that there is one reader.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/clock.h"

namespace utils {

// Which texts read as a number of seconds, and the most that any value may ask for.
struct RetryAfterRules {
  // Digits only, or a signed number (one "+" or "-" before the digits); a negative number asks
  // for no wait.
  bool Signed = false;
  // Whole seconds may be followed by a point and a fraction ("1.5"), read to the nanosecond.
  bool Fractions = false;
  // The largest number of seconds that reads as one; a larger number reads as this many when
  // Saturate is set, and as unreadable otherwise.
  int64_t MaxSeconds = INT64_MAX;
  bool Saturate = true;
  // The longest wait the value may ask for, a date included.
  base::Duration Cap = base::kMaxDuration;
  // Whether an HTTP date reads; some vendors send only whole seconds.
  bool Dates = true;
};

// The wait that the text asks for: a number of seconds, or the time left until an HTTP date
// (zero for a date past), cut to the rules' cap, never negative. Nothing for an empty or
// unreadable text, so that the caller keeps its own back-off; spaces around it are ignored.
std::optional<base::Duration> ParseRetryAfter(std::string_view text, base::SysTime now,
                                              const RetryAfterRules& rules = {});

// An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT" or
// "Sun Nov  6 08:49:37 1994") as Unix seconds; nothing for any other text or a day the month
// does not have.
std::optional<int64_t> ParseHTTPDate(std::string_view text);

// The time from now until `at` Unix seconds: 0 when that is not ahead, kMaxDuration when it is
// further than a duration holds.
base::Duration UntilUnixSeconds(int64_t at, base::SysTime now);

}  // namespace utils
