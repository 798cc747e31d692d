// What one value of the event feed becomes: the typed event (the keys the platform reads, each
// of its own kind), the metadata that places it in the stream, and the value itself as it was
// read. Keys outside the typed list survive only in the raw value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/expected.h"
#include "base/json.h"

namespace falconstream {

struct EventItem {
  base::Object Event;
  base::Object Metadata;  // customerIDString, offset, version, eventType, eventCreationTime
  uint64_t EventCreationTime = 0;
  base::Value Raw;  // the value as read, numbers exact
  // Members of the event that had the wrong kind: left out of Event, reported by the caller.
  std::vector<base::Error> Dropped;

  // The record shipped: {"event": ..., "metadata": ..., "RawMessage": ...}.
  base::Object Payload() const;
};

// The item of one parsed value of the feed. An error when the value is no object or its
// metadata cannot be read: the value is then skipped.
base::Expected<EventItem> DecodeItem(base::Value raw);

}  // namespace falconstream
