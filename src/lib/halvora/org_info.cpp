#include "base/yaml.h"
#include "lib/halvora/organization.h"
#include "net/url.h"

namespace halvora {

namespace {

base::Expected<std::string> templateText(const base::Value& v) {
  if (v.is_string()) return std::string(v.get_string());
  return base::WriteYAML(v);
}

}  // namespace

base::Expected<OrgValueInfo> Organization::OrgValueGet(const std::string& name) {
  TRY_ASSIGN(const std::string path, net::JoinSegments({"configs", GetOID(), name}));
  OrgValueInfo info;
  TRY(call("GET", path, makeDefaultRequest(Into(info))));
  return info;
}

base::Expected<void> Organization::OrgValueSet(const std::string& name, const std::string& value) {
  TRY_ASSIGN(const std::string path, net::JoinSegments({"configs", GetOID(), name}));
  Dict answer;
  return call("POST", path, makeDefaultRequest(Into(answer)).withURLValues({{"value", {value}}}));
}

base::Expected<OrganizationInformation> Organization::GetInfo() {
  TRY_ASSIGN(const std::string path, net::JoinSegments({"orgs", GetOID()}));
  OrganizationInformation info;
  TRY(call("GET", path, makeDefaultRequest(Into(info))));
  return info;
}

base::Expected<int64_t> Organization::GetOnlineCount() {
  TRY_ASSIGN(const std::string path, net::JoinSegments({"online", GetOID()}));
  OnlineCount count;
  TRY(call("GET", path, makeDefaultRequest(Into(count))));
  return count.Count;
}

base::Expected<NewOrganizationResponse> Organization::CreateOrganization(
    const std::string& location, const std::string& name,
    const std::optional<base::Value>& orgTemplate) {
  URLValues form{{"loc", {location}}, {"name", {name}}};
  if (orgTemplate) {
    TRY_ASSIGN(std::string text, templateText(*orgTemplate));
    if (!text.empty()) form["template"] = {std::move(text)};
  }
  NewOrganizationResponse resp;
  TRY(call("POST", "orgs/new",
           makeDefaultRequest(Into(resp))
               .withURLValues(std::move(form))
               .withTimeout(std::chrono::seconds(35))));
  return resp;
}

base::Expected<std::string> Organization::GetDeleteConfirmationToken() {
  TRY_ASSIGN(const std::string path, net::JoinSegments({"orgs", GetOID(), "delete"}));
  Dict answer;
  TRY(call("GET", path, makeDefaultRequest(Into(answer))));
  const base::Value* v = answer.if_contains("confirmation");
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

namespace {

bool successOf(const Dict& answer) {
  const base::Value* v = answer.if_contains("success");
  return v != nullptr && v->is_bool() && v->get_bool();
}

}  // namespace

base::Expected<bool> Organization::DeleteOrganization(const std::string& confirmation) {
  TRY_ASSIGN(const std::string path, net::JoinSegments({"orgs", GetOID(), "delete"}));
  Dict answer;
  TRY(call("DELETE", path,
           makeDefaultRequest(Into(answer))
               .withQueryData(base::Value(base::Object{{"confirmation", confirmation}}))));
  return successOf(answer);
}

base::Expected<bool> Organization::SetQuota(int64_t quota) {
  TRY_ASSIGN(const std::string path, net::JoinSegments({"orgs", GetOID(), "quota"}));
  Dict answer;
  TRY(call(
      "POST", path,
      makeDefaultRequest(Into(answer)).withQueryData(base::Value(base::Object{{"quota", quota}}))));
  return successOf(answer);
}

base::Expected<bool> Organization::AddToGroup(const std::string& groupID) {
  TRY_ASSIGN(const std::string path, net::JoinSegments({"groups", groupID, "orgs"}));
  Dict answer;
  TRY(call("POST", path,
           makeDefaultRequest(Into(answer))
               .withQueryData(base::Value(base::Object{{"oid", GetOID()}}))));
  return successOf(answer);
}

}  // namespace halvora
