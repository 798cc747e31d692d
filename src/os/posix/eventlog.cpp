#include "os/eventlog.h"

namespace os {

base::Expected<std::unique_ptr<EventLog>> LoadEventLog() {
  return base::Error(ErrEventLogUnsupported);
}

base::Expected<std::unique_ptr<EventLog>> LoadEventLogLibrary(const std::string&) {
  return base::Error(ErrEventLogUnsupported);
}

}  // namespace os
