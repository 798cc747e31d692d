// Organization extras: audit logs read page by page, and tagging the sensors that a selector
// names in bulk.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/error.h"

namespace halvora {

struct GetAuditLogsOptions {
  int64_t Start = 0;  // seconds since the Unix epoch
  int64_t End = 0;
  int64_t Limit = 0;  // 0 for every event
  std::string EventType;
  std::string SID;
};

// What a bulk tagging did, sensor by sensor.
struct MassTagResult {
  std::string Selector;
  std::string Tag;
  int64_t Matched = 0;  // sensors the selector listed
  int64_t Succeeded = 0;
  std::map<std::string, base::Error> Errors;  // by sensor id
};

}  // namespace halvora
