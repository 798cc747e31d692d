// Duration text as the system prints and reads it: "2m30s", "1h0m0s", "500ms", "1.5s", "0s".
// The printed form is the one operators already see in logs and configuration errors, so it
// is reproduced digit for digit, including "µs" for microseconds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/expected.h"

namespace base {

// The shortest exact text of d: hours, minutes and seconds with a trimmed fraction from one
// second up ("1h0m0s", "1.5s"), else one unit of ns, µs or ms ("500ms"); "0s" for zero.
std::string FormatDuration(Duration d);

// Reads a sequence of decimal numbers with units ("300ms", "1h30m", "-1.5h", "2h45m1.5s");
// units are ns, us, µs, μs, ms, s, m and h. Fails with the system's usual texts, such as
// `time: invalid duration "x"`, also when the value does not fit in a Duration.
Expected<Duration> ParseDuration(std::string_view text);

// Whole seconds or milliseconds as a Duration, saturating instead of wrapping: configuration
// counts of seconds are unsigned 64-bit values.
Duration Seconds(uint64_t seconds);
Duration Milliseconds(uint64_t millis);

}  // namespace base
