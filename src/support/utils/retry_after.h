// The Retry-After header as adapters honour it: whole seconds, or an HTTP date in any of its
// three forms. Servers may name any number or any year, so the result saturates.
#pragma once

#include <string_view>

#include "base/clock.h"

namespace utils {

// 0 for an empty, negative, unreadable or past value; kMaxDuration for more seconds than a
// duration holds.
base::Duration ParseRetryAfter(std::string_view text, base::SysTime now);

}  // namespace utils
