#include "os/limits.h"

namespace os {

// Windows has no per-process limit of open handles to raise.
base::Expected<uint64_t> RaiseOpenFileLimit() { return uint64_t{0}; }

}  // namespace os
