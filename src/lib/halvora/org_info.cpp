/*
 * Maps the organization records to their JSON field names and implements the calls that read,
 * create, change and delete an organization. Most calls put the handle's own organization id in
 * the path and decode the answer into a record. Those that answer with a bool keep two outcomes
 * apart: an error when the request fails, and false when the platform answered without reporting
 * success. Deleting takes two calls, the first fetching the confirmation that the second must send
 * back.
 */
#include "lib/halvora/org_info.h"

#include "base/fields.h"
#include "base/yaml.h"
#include "lib/halvora/organization.h"
#include "lib/halvora/rest_call.h"

template <>
constexpr auto base::kFields<halvora::OrgValueInfo> =
    base::Fields(base::Field("config", &halvora::OrgValueInfo::Config),
                 base::Field("value", &halvora::OrgValueInfo::Value));

template <>
constexpr auto base::kFields<halvora::OrganizationInformation> = base::Fields(
    base::Field("oid", &halvora::OrganizationInformation::OID).OmitEmpty(),
    base::Field("sensor_version", &halvora::OrganizationInformation::SensorVersion).OmitEmpty(),
    base::Field("latest_versions", &halvora::OrganizationInformation::LatestVersions).OmitEmpty(),
    base::Field("n_outputs", &halvora::OrganizationInformation::NumberOutputs).OmitEmpty(),
    base::Field("n_installation_keys", &halvora::OrganizationInformation::NumberInstallationKeys)
        .OmitEmpty(),
    base::Field("n_rules", &halvora::OrganizationInformation::NumberRules).OmitEmpty(),
    base::Field("name", &halvora::OrganizationInformation::Name).OmitEmpty(),
    base::Field("sensor_quota", &halvora::OrganizationInformation::SensorQuota).OmitEmpty());

template <>
constexpr auto base::kFields<halvora::OnlineCount> =
    base::Fields(base::Field("count", &halvora::OnlineCount::Count));

template <>
constexpr auto base::kFields<halvora::NewOrganizationData> =
    base::Fields(base::Field("oid", &halvora::NewOrganizationData::Oid));

template <>
constexpr auto base::kFields<halvora::NewOrganizationResponse> =
    base::Fields(base::Field("data", &halvora::NewOrganizationResponse::Data),
                 base::Field("success", &halvora::NewOrganizationResponse::Success));

namespace halvora {

namespace {

// Gives the template as the text to send. A string is passed through unchanged rather than written
// out as a YAML scalar; a failure to write any other value goes back to the caller.
base::Expected<std::string> templateText(const base::Value& v) {
  if (v.is_string()) return std::string(v.get_string());
  return base::WriteYAML(v);
}

}  // namespace

base::Expected<OrgValueInfo> Organization::OrgValueGet(const std::string& name) {
  return RestCall("GET", {"configs", GetOID(), name}).Get<OrgValueInfo>(client());
}

base::Expected<void> Organization::OrgValueSet(const std::string& name, const std::string& value) {
  return RestCall("POST", {"configs", GetOID(), name}).Form("value", value).Send(client());
}

base::Expected<OrganizationInformation> Organization::GetInfo() {
  return RestCall("GET", {"orgs", GetOID()}).Get<OrganizationInformation>(client());
}

base::Expected<int64_t> Organization::GetOnlineCount() {
  // The record exists only to decode the answer; callers get the bare number.
  TRY_ASSIGN(const OnlineCount count,
             RestCall("GET", {"online", GetOID()}).Get<OnlineCount>(client()));
  return count.Count;
}

// Uses this handle only for its client: the handle's own organization id is not sent, and the new
// organization's id comes back in Data.Oid. This request sets its own timeout of 35 seconds.
base::Expected<NewOrganizationResponse> Organization::CreateOrganization(
    const std::string& location, const std::string& name,
    const std::optional<base::Value>& orgTemplate) {
  RestCall call("POST", {"orgs", "new"});
  call.Form("loc", location).Form("name", name).Timeout(std::chrono::seconds(35));
  if (orgTemplate) {
    // A template that cannot be written as YAML returns here, before anything is sent.
    TRY_ASSIGN(std::string text, templateText(*orgTemplate));
    // An empty text counts as no template, so the field is left out instead of being sent blank.
    if (!text.empty()) call.Form("template", std::move(text));
  }
  return call.Get<NewOrganizationResponse>(client());
}

// An answer without a string confirmation gives an empty string, not an error, so callers should
// check for that before passing the result to DeleteOrganization.
base::Expected<std::string> Organization::GetDeleteConfirmationToken() {
  TRY_ASSIGN(const Dict answer, RestCall("GET", {"orgs", GetOID(), "delete"}).Get<Dict>(client()));
  const base::Value* v = answer.if_contains("confirmation");
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

namespace {

// Only a boolean true counts. A missing field, a null, or a value such as the string "true" or the
// number 1 reads as false.
bool successOf(const Dict& answer) {
  const base::Value* v = answer.if_contains("success");
  return v != nullptr && v->is_bool() && v->get_bool();
}

}  // namespace

// The confirmation is the text from GetDeleteConfirmationToken, sent as a query parameter.
base::Expected<bool> Organization::DeleteOrganization(const std::string& confirmation) {
  TRY_ASSIGN(const Dict answer, RestCall("DELETE", {"orgs", GetOID(), "delete"})
                                    .Query("confirmation", confirmation)
                                    .Get<Dict>(client()));
  return successOf(answer);
}

base::Expected<bool> Organization::SetQuota(int64_t quota) {
  // The quota travels in the query string although this is a POST; no form is sent.
  TRY_ASSIGN(const Dict answer, RestCall("POST", {"orgs", GetOID(), "quota"})
                                    .Query("quota", std::to_string(quota))
                                    .Get<Dict>(client()));
  return successOf(answer);
}

// Here the path names the group, and the handle's organization goes in the query as the one to
// add.
base::Expected<bool> Organization::AddToGroup(const std::string& groupID) {
  TRY_ASSIGN(
      const Dict answer,
      RestCall("POST", {"groups", groupID, "orgs"}).Query("oid", GetOID()).Get<Dict>(client()));
  return successOf(answer);
}

}  // namespace halvora
