/*
 * Turns group operations into REST calls under the groups path. The Client methods list and create
 * groups and make Group handles; the Group methods build their request with groupCall, which puts
 * the handle's GID in the path, and send it on the Client the handle points to. Changes to
 * members, owners, organizations and permissions differ in the sub-resource, the HTTP method and
 * the form field. The field tables at the top give the names used to decode the answers.
 */
#include "lib/halvora/groups.h"

#include "base/fields.h"
#include "lib/halvora/client.h"
#include "lib/halvora/rest_call.h"

template <>
constexpr auto base::kFields<halvora::GroupListItem> =
    base::Fields(base::Field("gid", &halvora::GroupListItem::GID).OmitEmpty(),
                 base::Field("name", &halvora::GroupListItem::Name).OmitEmpty());

template <>
constexpr auto base::kFields<halvora::GroupOrg> =
    base::Fields(base::Field("org_name", &halvora::GroupOrg::OrgName).OmitEmpty(),
                 base::Field("org_id", &halvora::GroupOrg::OrgID).OmitEmpty());

// The permissions are read under perms, while SetPermissions writes them under perm.
template <>
constexpr auto base::kFields<halvora::GroupInfo> =
    base::Fields(base::Field("group_id", &halvora::GroupInfo::GroupID).OmitEmpty(),
                 base::Field("name", &halvora::GroupInfo::Name).OmitEmpty(),
                 base::Field("owners", &halvora::GroupInfo::Owners).OmitEmpty(),
                 base::Field("members", &halvora::GroupInfo::Members).OmitEmpty(),
                 base::Field("orgs", &halvora::GroupInfo::Orgs).OmitEmpty(),
                 base::Field("perms", &halvora::GroupInfo::Permissions).OmitEmpty());

template <>
constexpr auto base::kFields<halvora::GroupCreateData> =
    base::Fields(base::Field("gid", &halvora::GroupCreateData::GID).OmitEmpty());

template <>
constexpr auto base::kFields<halvora::GroupCreateResponse> =
    base::Fields(base::Field("data", &halvora::GroupCreateResponse::Data).OmitEmpty(),
                 base::Field("success", &halvora::GroupCreateResponse::Success).OmitEmpty());

namespace halvora {

namespace {

// The group id is one escaped segment, so that "g/users" cannot address another resource.
RestCall groupCall(std::string method, const std::string& gid, std::string sub = {}) {
  // With gid g and sub users the segments are groups, g, users; without sub the call addresses the
  // group itself.
  std::vector<std::string> segments = {"groups", gid};
  if (!sub.empty()) segments.push_back(std::move(sub));
  return RestCall(std::move(method), std::move(segments));
}

// When invite is false the field is left out altogether instead of being sent as false.
RestCall withInvite(RestCall call, bool invite) {
  if (invite) call.Form("invite_missing", "true");
  return call;
}

}  // namespace

base::Expected<std::vector<GroupListItem>> Client::GetGroups() {
  return RestCall("GET", {"groups"}).Unwrap("groups").Get<std::vector<GroupListItem>>(*this);
}

// Unlike GetGroups, which gives ids and names, this decodes a full GroupInfo for each group.
base::Expected<std::vector<GroupInfo>> Client::GetGroupsConcurrent() {
  return RestCall("GET", {"groups", "concurrent"})
      .Unwrap("groups")
      .Get<std::vector<GroupInfo>>(*this);
}

base::Expected<GroupCreateResponse> Client::CreateGroup(const std::string& name) {
  return RestCall("POST", {"groups"}).Form("name", name).Get<GroupCreateResponse>(*this);
}

// Keeps a plain pointer to this client and does not check the id, so a wrong gid shows up only
// when a method of the handle is called.
Group Client::GetGroup(const std::string& gid) { return Group{gid, this}; }

base::Expected<GroupInfo> Group::GetInfo() const {
  // The answer wraps a single group under group, where the list calls unwrap groups.
  return groupCall("GET", GID).Unwrap("group").Get<GroupInfo>(*Client);
}

base::Expected<void> Group::Delete() const { return groupCall("DELETE", GID).Send(*Client); }

base::Expected<void> Group::AddMember(const std::string& email, bool invite) const {
  return withInvite(groupCall("POST", GID, "users").Form("member_email", email), invite)
      .Send(*Client);
}

base::Expected<void> Group::RemoveMember(const std::string& email) const {
  return groupCall("DELETE", GID, "users").Form("member_email", email).Send(*Client);
}

// Owners are added through their own sub-resource, but the address still goes in member_email, as
// it does for members.
base::Expected<void> Group::AddOwner(const std::string& email, bool invite) const {
  return withInvite(groupCall("POST", GID, "owners").Form("member_email", email), invite)
      .Send(*Client);
}

base::Expected<void> Group::RemoveOwner(const std::string& email) const {
  return groupCall("DELETE", GID, "owners").Form("member_email", email).Send(*Client);
}

base::Expected<void> Group::SetPermissions(const std::vector<std::string>& permissions) const {
  URLValues form;
  // Each permission becomes one value of the repeated perm field, so a and b go out as two perm
  // values. An empty list still sends the request, with no perm field.
  if (!permissions.empty()) form["perm"] = permissions;
  return groupCall("POST", GID, "permissions").Form(std::move(form)).Send(*Client);
}

base::Expected<void> Group::AddOrg(const std::string& oid) const {
  return groupCall("POST", GID, "orgs").Form("oid", oid).Send(*Client);
}

base::Expected<void> Group::RemoveOrg(const std::string& oid) const {
  return groupCall("DELETE", GID, "orgs").Form("oid", oid).Send(*Client);
}

}  // namespace halvora
