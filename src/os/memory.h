// The process's memory as the system counts it.
#pragma once

namespace os {

// Gives back the pages of the program's code and read-only data that starting touched. Start-up
// reads configuration, registers every adapter type and initialises TLS, which touches code
// spread over the executable and its libraries; once running, little of it is used again, yet
// every page stays counted in the resident size. Only pages that were never written are let go
// (the system reads them back from its cache of the file when they are used again), so nothing
// the program holds changes. Best effort: where the system cannot say which pages those are, it
// does nothing.
void ReleaseStartupPages();

}  // namespace os
