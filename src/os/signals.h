// Interrupt and termination requests (Ctrl+C, SIGTERM, a console closing on Windows) made into
// something the main thread waits for alongside its own reasons to stop. No thread exists to
// watch for them: the system's handler records the request and wakes the waiter.
#pragma once

#include <optional>

#include "base/context.h"

namespace os {

enum class StopRequest { kInterrupt, kTerminate };

// Sets up what catching requests needs (on POSIX a pipe) without catching any yet, so that it
// cannot fail later for want of a descriptor that a flood of connections has taken. Calling it
// again does nothing; CatchStopRequests calls it too.
base::Expected<void> PrepareStopRequests();
// From this call on, interrupts and terminations no longer end the process; they are kept for
// WaitForStopRequest. Calling it again does nothing.
base::Expected<void> CatchStopRequests();
// Waits for a request caught since CatchStopRequests, or until ctx is done (nothing then).
// A request that arrived before the call is returned at once; each is returned once.
std::optional<StopRequest> WaitForStopRequest(const base::Context& ctx);

// Writing to a closed socket or pipe gives an error instead of ending the process.
void IgnoreBrokenPipes();

}  // namespace os
