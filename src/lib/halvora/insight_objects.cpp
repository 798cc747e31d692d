/*
 * Runs the organization's searches over indicators, objects and host names, and turns the replies
 * into typed results. The single-object searches build their request in objectSearch and differ in
 * the flags they pass and the type they read into; the host name and batch searches have paths of
 * their own. Counts that may be one number or a map go through the TimeRangeCounts codec, and the
 * locations reply, whose member names are partly data, has its own reader. The field tables tie
 * the replies' member names to the structs.
 */
#include "lib/halvora/insight_objects.h"

#include "base/yaml.h"
#include "lib/halvora/organization.h"
#include "lib/halvora/rest_call.h"

namespace halvora {
namespace {

// Takes a signed value as it is and an unsigned one up to INT64_MAX, so 9223372036854775807 passes
// and 9223372036854775808 gives none instead of wrapping to a negative. A value of another kind,
// such as text, also gives none.
std::optional<int64_t> wholeNumber(const base::Value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64() && v.get_uint64() <= uint64_t(INT64_MAX)) return int64_t(v.get_uint64());
  return std::nullopt;
}

}  // namespace

int64_t TimeRangeCounts::AsNumber() const {
  const auto* n = std::get_if<int64_t>(&Held);
  return n ? *n : 0;
}

std::optional<std::map<std::string, int64_t>> TimeRangeCounts::AsMap() const {
  const auto* m = std::get_if<std::map<std::string, int64_t>>(&Held);
  if (m == nullptr) return std::nullopt;
  return *m;
}

}  // namespace halvora

base::Value base::Codec<halvora::TimeRangeCounts>::Write(const halvora::TimeRangeCounts& t,
                                                         const base::WriteOptions&) {
  // The variant's alternative decides the form, not its content: an empty map is written as {} and
  // not as 0. The check also makes std::get<1> below certain to succeed, as it throws on the wrong
  // alternative.
  if (!t.IsWildcard()) return t.AsNumber();
  base::Object out;
  for (const auto& [k, n] : std::get<1>(t.Held)) out[k] = n;
  return out;
}

base::Expected<void> base::Codec<halvora::TimeRangeCounts>::ReadJSON(const base::Value& in,
                                                                     halvora::TimeRangeCounts& t,
                                                                     base::ReadContext& c) {
  if (auto n = halvora::wholeNumber(in)) {
    t.Held = *n;
    return {};
  }
  if (in.is_object()) {
    // Counts gather in a local map, so t is untouched unless all members are whole numbers. {"a":
    // 1, "b": "x"} stops at b and falls through to the error; {} has no member to fail and gives
    // an empty map.
    std::map<std::string, int64_t> counts;
    bool whole = true;
    for (const auto& m : in.get_object()) {
      const auto n = halvora::wholeNumber(m.value());
      if (!n) {
        whole = false;
        break;
      }
      counts[std::string(m.key())] = *n;
    }
    if (whole) {
      t.Held = std::move(counts);
      return {};
    }
  }
  return c.Fail("TimeRangeCounts must be either int64 or map[string]int64");
}

base::Expected<void> base::Codec<halvora::TimeRangeCounts>::ReadYAML(const base::YAMLNode& in,
                                                                     halvora::TimeRangeCounts& t,
                                                                     base::ReadContext& c) {
  // Going through a JSON value keeps one set of rules and one error text for both formats.
  return ReadJSON(base::YAMLToValue(in), t, c);
}

template <>
constexpr auto base::kFields<halvora::IOCSummaryResponse> =
    base::Fields(base::Field("from_cache", &halvora::IOCSummaryResponse::FromCache),
                 base::Field("type", &halvora::IOCSummaryResponse::Type),
                 base::Field("name", &halvora::IOCSummaryResponse::Name),
                 base::Field("last_1_days", &halvora::IOCSummaryResponse::Last1Days),
                 base::Field("last_7_days", &halvora::IOCSummaryResponse::Last7Days),
                 base::Field("last_30_days", &halvora::IOCSummaryResponse::Last30Days),
                 base::Field("last_365_days", &halvora::IOCSummaryResponse::Last365Days));

template <>
constexpr auto base::kFields<halvora::IOCLocation> =
    base::Fields(base::Field("sid", &halvora::IOCLocation::SID),
                 base::Field("hostname", &halvora::IOCLocation::Hostname),
                 base::Field("first_ts", &halvora::IOCLocation::FirstTS),
                 base::Field("last_ts", &halvora::IOCLocation::LastTS));

// Locations has no entry, since its keys are data and not fixed names; the RecordForms reader
// below fills it.
template <>
constexpr auto base::kFields<halvora::IOCLocationsResponse> =
    base::Fields(base::Field("from_cache", &halvora::IOCLocationsResponse::FromCache),
                 base::Field("type", &halvora::IOCLocationsResponse::Type),
                 base::Field("name", &halvora::IOCLocationsResponse::Name));

// The reply is one flat object: the three named members and one member per sensor. A member
// that does not read as a location is dropped, not an error.
template <>
struct base::RecordForms<halvora::IOCLocationsResponse> {
  static base::Expected<void> ReadJSON(const base::Value& in, halvora::IOCLocationsResponse& r,
                                       base::ReadContext& c) {
    if (!in.is_object()) return base::ReadPlain(in, r, c);
    base::Object named;
    std::map<std::string, halvora::IOCLocation> locations;
    for (const auto& m : in.get_object()) {
      // These names belong to the record itself, so an object under "type" goes to the plain
      // reader and is not tried as a location.
      if (m.key() == "from_cache" || m.key() == "type" || m.key() == "name") {
        named.emplace(m.key(), m.value());
      } else if (m.value().is_object()) {
        halvora::IOCLocation loc;
        if (base::FromValue(m.value(), loc)) locations[std::string(m.key())] = std::move(loc);
      }
    }
    // The named members are read first: if that fails, the error returns before r.Locations
    // changes. On success the map is replaced, not merged.
    TRY(base::ReadPlain(base::Value(std::move(named)), r, c));
    r.Locations = std::move(locations);
    return {};
  }
};

template <>
constexpr auto base::kFields<halvora::HostnameSearchResult> =
    base::Fields(base::Field("sid", &halvora::HostnameSearchResult::SID),
                 base::Field("hostname", &halvora::HostnameSearchResult::Hostname));

namespace halvora {
namespace {
// Wrapper for the reply of the host name search, whose outer "sid" member holds the list of
// matches; inside a match, "sid" is the sensor's own text.
struct HostnameSearchResponse {
  std::vector<HostnameSearchResult> Results;
};
}  // namespace
}  // namespace halvora

template <>
constexpr auto base::kFields<halvora::HostnameSearchResponse> =
    base::Fields(base::Field("sid", &halvora::HostnameSearchResponse::Results));

template <>
constexpr auto base::kFields<halvora::InsightObjectsResponse> =
    base::Fields(base::Field("type", &halvora::InsightObjectsResponse::ObjectType),
                 base::Field("name", &halvora::InsightObjectsResponse::IndicatorName),
                 base::Field("from_cache", &halvora::InsightObjectsResponse::FromCache),
                 base::Field("last_1_days", &halvora::InsightObjectsResponse::Last1Day),
                 base::Field("last_7_days", &halvora::InsightObjectsResponse::Last7Days),
                 base::Field("last_30_days", &halvora::InsightObjectsResponse::Last30Days),
                 base::Field("last_365_days", &halvora::InsightObjectsResponse::Last365Days));

template <>
constexpr auto base::kFields<halvora::InsightObjectsPerObjectResponse> = base::Fields(
    base::Field("type", &halvora::InsightObjectsPerObjectResponse::ObjectType),
    base::Field("name", &halvora::InsightObjectsPerObjectResponse::IndicatorName),
    base::Field("from_cache", &halvora::InsightObjectsPerObjectResponse::FromCache),
    base::Field("last_1_days", &halvora::InsightObjectsPerObjectResponse::Last1Day),
    base::Field("last_7_days", &halvora::InsightObjectsPerObjectResponse::Last7Days),
    base::Field("last_30_days", &halvora::InsightObjectsPerObjectResponse::Last30Days),
    base::Field("last_365_days", &halvora::InsightObjectsPerObjectResponse::Last365Days));

template <>
constexpr auto base::kFields<halvora::InsightObjectBatchResponse> =
    base::Fields(base::Field("from_cache", &halvora::InsightObjectBatchResponse::FromCache),
                 base::Field("last_1_days", &halvora::InsightObjectBatchResponse::Last1Day),
                 base::Field("last_7_days", &halvora::InsightObjectBatchResponse::Last7Days),
                 base::Field("last_30_days", &halvora::InsightObjectBatchResponse::Last30Days),
                 base::Field("last_365_days", &halvora::InsightObjectBatchResponse::Last365Days));

namespace halvora {
namespace {

const char* flag(bool b) { return b ? "true" : "false"; }

// The one path every object search takes; the object type is one escaped segment.
RestCall objectSearch(const std::string& oid, const InsightObjectType& type,
                      const std::string& name, const std::string& info, bool caseSensitive,
                      bool wildcards, bool perObject) {
  RestCall call("GET", {"insight", oid, "objects", type});
  call.Query("name", name)
      .Query("info", info)
      .Query("case_sensitive", flag(caseSensitive))
      .Query("with_wildcards", flag(wildcards))
      .Query("per_object", flag(perObject));
  return call;
}

// A single % anywhere is enough: "evil%" and "%" are wildcards, "evil.com" is not.
bool isWildcard(const std::string& term) { return term.find('%') != std::string::npos; }

}  // namespace

base::Expected<IOCSummaryResponse> Organization::SearchIOCSummary(const IOCSearchParams& params) {
  // One test sets both with_wildcards and per_object. "evil%" asks for counts per matching object,
  // which TimeRangeCounts holds as a map; "evil.com" asks for one number per period.
  const bool wild = isWildcard(params.SearchTerm);
  return objectSearch(GetOID(), params.ObjectType, params.SearchTerm, "summary",
                      params.CaseSensitive, wild, wild)
      .Get<IOCSummaryResponse>(client());
}

// Locations are always looked up without regard to case, whatever the parameters say.
base::Expected<IOCLocationsResponse> Organization::SearchIOCLocations(
    const IOCSearchParams& params) {
  // per_object stays false even for a wildcard, as the result is keyed by sensor and not by
  // object.
  TRY_ASSIGN(IOCLocationsResponse r,
             objectSearch(GetOID(), params.ObjectType, params.SearchTerm, "locations", false,
                          isWildcard(params.SearchTerm), false)
                 .Get<IOCLocationsResponse>(client()));
  // An empty name or type is filled from the request, so the caller can tell what the result is
  // about; values the reply gave are kept.
  if (r.Name.empty()) r.Name = params.SearchTerm;
  if (r.Type.empty()) r.Type = params.ObjectType;
  return r;
}

base::Expected<std::vector<HostnameSearchResult>> Organization::SearchHostname(
    const std::string& hostname) {
  TRY_ASSIGN(HostnameSearchResponse r, RestCall("GET", {"hostnames", GetOID()})
                                           .Query("hostname", hostname)
                                           .Get<HostnameSearchResponse>(client()));
  // A member of a local is not moved implicitly on return, so without std::move the list would be
  // copied.
  return std::move(r.Results);
}

// per_object is fixed at false because the result's counts are plain int64 fields. Wildcards
// follow AllowWildcards here; unlike in SearchIOCSummary, a % in the name does not switch them on.
base::Expected<InsightObjectsResponse> Organization::InsightObjects(
    const InsightObjectsRequest& request) {
  return objectSearch(GetOID(), request.ObjectType, request.IndicatorName, request.ObjectTypeInfo,
                      request.IsCaseSensitive, request.AllowWildcards, false)
      .Get<InsightObjectsResponse>(client());
}

base::Expected<InsightObjectsPerObjectResponse> Organization::InsightObjectsPerObject(
    const InsightObjectsRequest& request) {
  return objectSearch(GetOID(), request.ObjectType, request.IndicatorName, request.ObjectTypeInfo,
                      request.IsCaseSensitive, request.AllowWildcards, true)
      .Get<InsightObjectsPerObjectResponse>(client());
}

base::Expected<InsightObjectBatchResponse> Organization::InsightObjectsBatch(
    const InsightObjectsBatchRequest& request) {
  base::Object objects;
  // Builds one JSON object of lists by type, for example {"domain": ["a.com", "b.com"]}, which
  // travels as text in a single form field. Duplicate values stay, and a type without values
  // becomes an empty list.
  for (const auto& [type, values] : request.Objects) {
    base::Array list;
    for (const std::string& v : values) list.emplace_back(v);
    objects[type] = std::move(list);
  }
  return RestCall("POST", {"insight", GetOID(), "objects"})
      .Form("objects", base::WriteJSON(objects))
      .Form("case_sensitive", flag(request.IsCaseSensitive))
      .Get<InsightObjectBatchResponse>(client());
}

}  // namespace halvora
