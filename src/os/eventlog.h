// The system's event log, as far as a collector uses it: subscribing to the future events of a
// channel with an XPath query, rendering one event as XML, and closing a subscription. Only
// Windows has it; elsewhere opening it fails with ErrEventLogUnsupported.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/expected.h"

namespace os {

inline constexpr base::ErrorId ErrEventLogUnsupported{"not supported on this system",
                                                      base::ErrorKind::kUnsupported};

class EventLog {
 public:
  // What the system passes for each notification: an action (kEventDelivered, or an error
  // notification) and, for a delivered event, its handle, valid during the call.
  static constexpr int kEventDelivered = 1;
  using Callback = std::function<void(int action, uintptr_t event)>;

  virtual ~EventLog() = default;
  // Subscribes to the events that arrive from now on. The callback runs on the system's
  // threads, several at once, until Close of the returned handle.
  virtual base::Expected<uintptr_t> Subscribe(const std::string& channel, const std::string& query,
                                              Callback callback) = 0;
  // The event's XML in UTF-8, ending with the NUL that the system counts as part of it.
  virtual base::Expected<std::string> RenderXML(uintptr_t event) = 0;
  // Ends a subscription; callbacks already running finish first.
  virtual void Close(uintptr_t subscription) = 0;
};

// The system's own library, loaded from the system directory only.
base::Expected<std::unique_ptr<EventLog>> LoadEventLog();
// The same binding over a library at `path` that exports the same functions (for tests).
base::Expected<std::unique_ptr<EventLog>> LoadEventLogLibrary(const std::string& path);

}  // namespace os
