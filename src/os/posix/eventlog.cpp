#include "os/eventlog.h"

namespace os {

base::Expected<std::unique_ptr<EventLog>> OpenEventLog() {
  return base::Error(ErrEventLogUnsupported);
}

base::Expected<std::unique_ptr<EventLog>> OpenEventLogLibrary(const std::string&) {
  return base::Error(ErrEventLogUnsupported);
}

}  // namespace os
