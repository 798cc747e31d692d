// The only thing the simulator reads from a line: routing.event_time, in milliseconds.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vrx_simulator {

// The event time of a JSON line; 0 when the object carries none; none when the line is not
// JSON of that shape or the time is not a 64-bit integer.
std::optional<int64_t> EventTimeOf(std::string_view line);

}  // namespace vrx_simulator
