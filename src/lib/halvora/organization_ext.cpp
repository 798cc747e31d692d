/*
 * Wraps calls to the platform's REST API as Organization methods: each one builds a RestCall from
 * a verb and path segments, runs it against client(), and hands back either a decoded value or an
 * error through base::Expected. The kFields tables at the top tie reply names to struct members,
 * and Get<T> relies on them to fill its result. Most paths carry GetOID(), so they act on this
 * organization, while the organization listings go through "user/orgs" instead and share one
 * helper. Little is checked locally; apart from the limit on a sensor's time range, arguments go
 * to the platform as given or are left out when empty.
 */
#include "lib/halvora/organization_ext.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <map>

#include "base/fields.h"
#include "lib/halvora/organization.h"
#include "lib/halvora/rest_call.h"

template <>
constexpr auto base::kFields<halvora::OrgError> =
    base::Fields(base::Field("component", &halvora::OrgError::Component).OmitEmpty(),
                 base::Field("error", &halvora::OrgError::Error).OmitEmpty(),
                 base::Field("ts", &halvora::OrgError::Timestamp).OmitEmpty(),
                 base::Field("oid", &halvora::OrgError::OID).OmitEmpty(),
                 base::Field("extra", &halvora::OrgError::Extra).OmitEmpty());

template <>
constexpr auto base::kFields<halvora::UserOrgInfo> =
    base::Fields(base::Field("code", &halvora::UserOrgInfo::Code).OmitEmpty(),
                 base::Field("oid", &halvora::UserOrgInfo::OID).OmitEmpty(),
                 base::Field("name", &halvora::UserOrgInfo::Name).OmitEmpty(),
                 base::Field("description", &halvora::UserOrgInfo::Description).OmitEmpty(),
                 base::Field("status", &halvora::UserOrgInfo::Status).OmitEmpty(),
                 base::Field("sensor_online", &halvora::UserOrgInfo::SensorOnline).OmitEmpty(),
                 base::Field("sensor_quota", &halvora::UserOrgInfo::SensorQuota).OmitEmpty(),
                 base::Field("sensor_version", &halvora::UserOrgInfo::SensorVersion).OmitEmpty(),
                 base::Field("permissions", &halvora::UserOrgInfo::Permissions).OmitEmpty(),
                 base::Field("errors", &halvora::UserOrgInfo::Errors).OmitEmpty(),
                 base::Field("site_name", &halvora::UserOrgInfo::SiteName).OmitEmpty(),
                 base::Field("is_owner", &halvora::UserOrgInfo::IsOwner).OmitEmpty(),
                 base::Field("region", &halvora::UserOrgInfo::Region).OmitEmpty());

// Several wire names differ from the members they fill: "name" lands in Description, "priv" in
// Permissions and "by" in CreatedBy. Renaming a member is harmless here, but changing a string
// breaks the match with the reply.
template <>
constexpr auto base::kFields<halvora::APIKeyInfo> =
    base::Fields(base::Field("key_hash", &halvora::APIKeyInfo::KeyHash).OmitEmpty(),
                 base::Field("name", &halvora::APIKeyInfo::Description).OmitEmpty(),
                 base::Field("priv", &halvora::APIKeyInfo::Permissions).OmitEmpty(),
                 base::Field("created_at", &halvora::APIKeyInfo::CreatedAt).OmitEmpty(),
                 base::Field("by", &halvora::APIKeyInfo::CreatedBy).OmitEmpty(),
                 base::Field("oid", &halvora::APIKeyInfo::OID).OmitEmpty(),
                 base::Field("allowed_ip_range", &halvora::APIKeyInfo::AllowedIPRange).OmitEmpty(),
                 base::Field("last_used", &halvora::APIKeyInfo::LastUsed).OmitEmpty());

// Only the key itself is marked Secret. The hash is an identifier, the kind of value DeleteAPIKey
// takes.
template <>
constexpr auto base::kFields<halvora::APIKeyCreate> =
    base::Fields(base::Field("api_key", &halvora::APIKeyCreate::Key).OmitEmpty().Secret(),
                 base::Field("key_hash", &halvora::APIKeyCreate::KeyHash).OmitEmpty());

template <>
constexpr auto base::kFields<halvora::MITREVersion> =
    base::Fields(base::Field("layer", &halvora::MITREVersion::Layer).OmitEmpty(),
                 base::Field("navigator", &halvora::MITREVersion::Navigator).OmitEmpty());

template <>
constexpr auto base::kFields<halvora::MITRETechniqueCoverage> = base::Fields(
    base::Field("techniqueID", &halvora::MITRETechniqueCoverage::TechniqueID).OmitEmpty(),
    base::Field("enabled", &halvora::MITRETechniqueCoverage::Enabled).OmitEmpty(),
    base::Field("color", &halvora::MITRETechniqueCoverage::Color).OmitEmpty());

template <>
constexpr auto base::kFields<halvora::MITREReport> =
    base::Fields(base::Field("name", &halvora::MITREReport::Name).OmitEmpty(),
                 base::Field("versions", &halvora::MITREReport::Versions).OmitEmpty(),
                 base::Field("sorting", &halvora::MITREReport::Sorting).OmitEmpty(),
                 base::Field("description", &halvora::MITREReport::Description).OmitEmpty(),
                 base::Field("domain", &halvora::MITREReport::Domain).OmitEmpty(),
                 base::Field("techniques", &halvora::MITREReport::Techniques).OmitEmpty());

// The reply's "overview" fills Timestamps. The other three members are overwritten by
// GetTimeWhenSensorHasData after decoding.
template <>
constexpr auto base::kFields<halvora::SensorTimeData> =
    base::Fields(base::Field("sid", &halvora::SensorTimeData::SID).OmitEmpty(),
                 base::Field("overview", &halvora::SensorTimeData::Timestamps).OmitEmpty(),
                 base::Field("start", &halvora::SensorTimeData::Start).OmitEmpty(),
                 base::Field("end", &halvora::SensorTimeData::End).OmitEmpty());

namespace halvora {

struct userOrgsResponse {
  std::vector<UserOrgInfo> Orgs;
  // Starts at 0 so that the count has a defined value even if decoding does not set it.
  int64_t Total = 0;
};

}  // namespace halvora

// A specialization has to sit outside halvora, in a scope enclosing base, and be declared before
// userOrgs first uses it. That is why the namespace is closed above and reopened below.
template <>
constexpr auto base::kFields<halvora::userOrgsResponse> =
    base::Fields(base::Field("orgs", &halvora::userOrgsResponse::Orgs),
                 base::Field("total", &halvora::userOrgsResponse::Total));

namespace halvora {

base::Expected<Dict> Organization::GetUsageStats() {
  return RestCall("GET", {"usage", GetOID()}).Get<Dict>(client());
}

base::Expected<std::vector<OrgError>> Organization::GetOrgErrors() {
  // The list sits under an "errors" key in the reply, so Unwrap names that key before the vector
  // is decoded. The "errors" in the path is separate from it.
  return RestCall("GET", {"errors", GetOID()})
      .Unwrap("errors")
      .Get<std::vector<OrgError>>(client());
}

base::Expected<void> Organization::DismissOrgError(const std::string& errorID) {
  return RestCall("DELETE", {"errors", GetOID(), errorID}).Send(client());
}

namespace {

// Runs a listing call prepared by either ListUserOrgsWithOptions overload, so both decode the
// reply in the same way.
base::Expected<std::pair<std::vector<UserOrgInfo>, int64_t>> userOrgs(Client& client,
                                                                      RestCall& call) {
  TRY_ASSIGN(userOrgsResponse answer, call.Get<userOrgsResponse>(client));
  // Total is the number the platform reported, not Orgs.size(); with a limit set, the two can
  // differ.
  return std::pair(std::move(answer.Orgs), answer.Total);
}

}  // namespace

base::Expected<std::pair<std::vector<UserOrgInfo>, int64_t>>
Organization::ListUserOrgsWithOptions() {
  RestCall call("GET", {"user", "orgs"});
  return userOrgs(client(), call);
}

base::Expected<std::pair<std::vector<UserOrgInfo>, int64_t>> Organization::ListUserOrgsWithOptions(
    const ListUserOrgsOptions& o) {
  RestCall call("GET", {"user", "orgs"});
  // Zero, negative and empty options are left out of the query, so the platform's own defaults
  // apply. With Offset 0 and Limit 50, only limit=50 is sent, and an explicit limit of 0 cannot be
  // expressed.
  if (o.Offset > 0) call.Query("offset", std::to_string(o.Offset));
  if (o.Limit > 0) call.Query("limit", std::to_string(o.Limit));
  if (!o.Filter.empty()) call.Query("filter", o.Filter);
  if (!o.SortBy.empty()) call.Query("sort_by", o.SortBy);
  if (!o.SortOrder.empty()) call.Query("sort_order", o.SortOrder);
  // The names travel as one comma-separated value: {"name", "region"} becomes "name,region".
  if (!o.Fields.empty()) call.Query("fields", fmt::format("{}", fmt::join(o.Fields, ",")));
  return userOrgs(client(), call);
}

// An absent argument becomes 0 or "", which the options overload then omits, so passing nullopt
// and passing 0 or "" have the same effect. The total is dropped; callers who need it for paging
// should use ListUserOrgsWithOptions.
base::Expected<std::vector<UserOrgInfo>> Organization::ListUserOrgs(
    std::optional<int64_t> offset, std::optional<int64_t> limit, std::optional<std::string> filter,
    std::optional<std::string> sortBy, std::optional<std::string> sortOrder) {
  ListUserOrgsOptions o;
  o.Offset = offset.value_or(0);
  o.Limit = limit.value_or(0);
  o.Filter = std::move(filter).value_or("");
  o.SortBy = std::move(sortBy).value_or("");
  o.SortOrder = std::move(sortOrder).value_or("");
  TRY_ASSIGN(auto page, ListUserOrgsWithOptions(o));
  // The explicit move matters because a member of a local is not moved implicitly on return;
  // without it the whole vector would be copied.
  return std::move(page.first);
}

// One record per key, named by the listing's key whatever the entry says.
base::Expected<std::vector<APIKeyInfo>> Organization::GetAPIKeys() {
  using ByHash = std::map<std::string, APIKeyInfo>;
  // The ByHash alias keeps the comma of std::map's template arguments out of the macro call, where
  // the preprocessor would split on it.
  TRY_ASSIGN(ByHash byHash,
             RestCall("GET", {"orgs", GetOID(), "keys"}).Unwrap("api_keys").Get<ByHash>(client()));
  std::vector<APIKeyInfo> out;
  out.reserve(byHash.size());
  // std::map iterates in key order, so the result is sorted by hash.
  for (auto& [hash, info] : byHash) {
    // Must come before the move below, which empties info into the output. The hash is copied,
    // since map keys are const.
    info.KeyHash = hash;
    out.push_back(std::move(info));
  }
  return out;
}

base::Expected<APIKeyCreate> Organization::CreateAPIKey(const std::string& name,
                                                        const std::vector<std::string>& perms) {
  // An empty range means no allowed_ip_range field is sent.
  return CreateAPIKeyWithOptions(name, perms, "");
}

base::Expected<APIKeyCreate> Organization::CreateAPIKeyWithOptions(
    const std::string& name, const std::vector<std::string>& perms,
    const std::string& allowedIPRange) {
  RestCall call("POST", {"orgs", GetOID(), "keys"});
  call.Form("key_name", name);
  // Permissions are joined with commas into one form field. An empty list sends no field at all,
  // whereas key_name above is sent even when empty.
  if (!perms.empty()) call.Form("perms", fmt::format("{}", fmt::join(perms, ",")));
  if (!allowedIPRange.empty()) call.Form("allowed_ip_range", allowedIPRange);
  return call.Get<APIKeyCreate>(client());
}

base::Expected<void> Organization::DeleteAPIKey(const std::string& keyHash) {
  // The hash goes in the form of the DELETE, not in the path as DismissOrgError does with its id.
  // GetAPIKeys supplies suitable values in KeyHash.
  return RestCall("DELETE", {"orgs", GetOID(), "keys"}).Form("key_hash", keyHash).Send(client());
}

base::Expected<MITREReport> Organization::GetMITREReport() {
  return RestCall("GET", {"mitre", GetOID()}).Get<MITREReport>(client());
}

base::Expected<SensorTimeData> Organization::GetTimeWhenSensorHasData(const std::string& sid,
                                                                      int64_t start, int64_t end) {
  // Comes to 2,592,000 seconds. A span of exactly that length passes and one second more is
  // refused. Unsigned subtraction stays exact even for start -1 and end INT64_MAX, where the
  // difference is 2^63.
  constexpr uint64_t kMaxSpan = 30 * 24 * 3600;
  // Unsigned, since end minus start may not fit a signed integer; an end before the start
  // is the platform's to judge.
  if (end > start && static_cast<uint64_t>(end) - static_cast<uint64_t>(start) > kMaxSpan) {
    // Returned before any request is built, so an overlong range costs no call.
    return base::Error("time range must be less than 30 days");
  }
  TRY_ASSIGN(SensorTimeData data, RestCall("GET", {"insight", GetOID(), sid, "overview"})
                                      .Query("start", std::to_string(start))
                                      .Query("end", std::to_string(end))
                                      .Get<SensorTimeData>(client()));
  // The result echoes the caller's sensor and range, replacing whatever the reply held for them;
  // only Timestamps is kept from the platform.
  data.SID = sid;
  data.Start = start;
  data.End = end;
  return data;
}

}  // namespace halvora
