// Searches over the event data the platform keeps for an organization: indicators by name and
// object type with their counts over the last 1, 7, 30 and 365 days and the sensors that saw
// them, batch lookups of objects, and host names. Object types and "info" kinds are the
// platform's own names, passed through.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/fields.h"
#include "lib/halvora/dict.h"

namespace halvora {

using InsightObjectType = std::string;
using InsightObjectTypeInfoType = std::string;

struct IOCSearchParams {
  std::string SearchTerm;  // "%" is a wildcard
  InsightObjectType ObjectType;
  bool CaseSensitive = false;
};

// One count, or one count per matching object (what a wildcard search gives).
struct TimeRangeCounts {
  std::variant<int64_t, std::map<std::string, int64_t>> Held;

  // The count, or 0 when a map is held.
  int64_t AsNumber() const;
  // The counts per object, or none when a number is held.
  std::optional<std::map<std::string, int64_t>> AsMap() const;
  bool IsWildcard() const { return Held.index() == 1; }
};

struct IOCSummaryResponse {
  bool FromCache = false;
  InsightObjectType Type;
  std::string Name;
  std::optional<TimeRangeCounts> Last1Days;  // absent when the reply has none, or null
  std::optional<TimeRangeCounts> Last7Days;
  std::optional<TimeRangeCounts> Last30Days;
  std::optional<TimeRangeCounts> Last365Days;
};

// A sensor that saw the indicator, with the first and last times.
struct IOCLocation {
  std::string SID;
  std::string Hostname;
  int64_t FirstTS = 0;
  int64_t LastTS = 0;
};

struct IOCLocationsResponse {
  bool FromCache = false;
  InsightObjectType Type;
  std::string Name;
  // Sensor to location. The reply is one flat object: every member besides the three above
  // that reads as a location is one.
  std::map<std::string, IOCLocation> Locations;
};

struct HostnameSearchResult {
  std::string SID;
  std::string Hostname;
};

struct InsightObjectsRequest {
  std::string IndicatorName;
  InsightObjectType ObjectType;
  InsightObjectTypeInfoType ObjectTypeInfo;
  bool IsCaseSensitive = false;
  bool AllowWildcards = false;
  bool SearchInLogs = false;  // not sent
};

struct InsightObjectsResponse {
  InsightObjectType ObjectType;
  std::string IndicatorName;
  bool FromCache = false;
  int64_t Last1Day = 0;
  int64_t Last7Days = 0;
  int64_t Last30Days = 0;
  int64_t Last365Days = 0;
};

// The same with the platform's counts per object.
struct InsightObjectsPerObjectResponse {
  InsightObjectType ObjectType;
  std::string IndicatorName;
  bool FromCache = false;
  Dict Last1Day;
  Dict Last7Days;
  Dict Last30Days;
  Dict Last365Days;
};

struct InsightObjectsBatchRequest {
  std::map<InsightObjectType, std::vector<std::string>> Objects;  // the values to look up
  bool IsCaseSensitive = false;
};

struct InsightObjectBatchResponse {
  bool FromCache = false;
  Dict Last1Day;
  Dict Last7Days;
  Dict Last30Days;
  Dict Last365Days;
};

}  // namespace halvora

template <>
struct base::Codec<halvora::TimeRangeCounts> {
  static constexpr std::string_view kName = "int64 or map[string]int64";
  static base::Value Write(const halvora::TimeRangeCounts& t, const base::WriteOptions&);
  static base::Expected<void> ReadJSON(const base::Value& in, halvora::TimeRangeCounts& t,
                                       base::ReadContext& c);
  static base::Expected<void> ReadYAML(const base::YAMLNode& in, halvora::TimeRangeCounts& t,
                                       base::ReadContext& c);
  static bool IsEmpty(const halvora::TimeRangeCounts&) { return false; }
};
