// Crash output: when the process dies of a fault (an invalid access, an arithmetic trap, an
// abort) or of an exception nobody caught, a report of what happened with a stack trace goes
// to standard error and to a file prepared in advance, and the process then dies as it would
// have. The report is written with no allocation and no locks, so it works from a broken heap.
#pragma once

#include <string>

#include "base/expected.h"

namespace os {

// Opens `path` for appending (it must exist) and installs the handlers; from then on every
// fatal failure appends its report there. Calling it again moves the output to the new file.
base::Expected<void> InstallCrashHandler(const std::string& path);

}  // namespace os
