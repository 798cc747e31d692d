// Process limits: collectors hold many sockets and followed files at once.
#pragma once

#include <cstdint>

#include "base/expected.h"

namespace os {

// Raises the soft limit of open files to the hard limit and gives the new soft limit. Where
// the system has no such limit it does nothing and gives 0.
base::Expected<uint64_t> RaiseOpenFileLimit();

}  // namespace os
