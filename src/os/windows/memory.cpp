#include "os/memory.h"

namespace os {

// Windows trims the pages of an idle process's working set itself when memory is wanted, and
// trimming them here would also push out the program's own data.
void ReleaseStartupPages() {}

}  // namespace os
