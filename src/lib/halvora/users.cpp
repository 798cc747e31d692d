/*
 * These methods list, add, remove and re-role an organization's users and grant or revoke single
 * permissions. Each one builds a RestCall whose path starts with "orgs", the organization's id and
 * "users", lets the HTTP verb choose between operations that share a path, and runs it on the
 * organization's client. The field tables come first because the typed Get calls decode answers
 * through them. Failures travel back in base::Expected, and nothing is cached between calls.
 */
#include "lib/halvora/users.h"

#include "base/fields.h"
#include "lib/halvora/organization.h"
#include "lib/halvora/rest_call.h"

// The strings are the wire names and the member pointers say where each value lands, so a member
// can be renamed freely but a string cannot. A specialization has to be declared before the first
// code that uses it for its type, so the tables must stay above the methods.
template <>
constexpr auto base::kFields<halvora::OrgUserInfo> =
    base::Fields(base::Field("email", &halvora::OrgUserInfo::Email).OmitEmpty(),
                 base::Field("uid", &halvora::OrgUserInfo::UID).OmitEmpty(),
                 base::Field("perms", &halvora::OrgUserInfo::Permissions).OmitEmpty(),
                 base::Field("MFA_enabled", &halvora::OrgUserInfo::MFAEnabled).OmitEmpty(),
                 base::Field("MFA_types", &halvora::OrgUserInfo::MFATypes).OmitEmpty());

// Key spelling is not uniform: "hasDirectAccess" is camel case beside "MFA_enabled", and both have
// to stay exactly so.
template <>
constexpr auto base::kFields<halvora::OrgGroupUserInfo> = base::Fields(
    base::Field("email", &halvora::OrgGroupUserInfo::Email).OmitEmpty(),
    base::Field("groups", &halvora::OrgGroupUserInfo::Groups).OmitEmpty(),
    base::Field("MFA_enabled", &halvora::OrgGroupUserInfo::MFAEnabled).OmitEmpty(),
    base::Field("MFA_types", &halvora::OrgGroupUserInfo::MFATypes).OmitEmpty(),
    base::Field("hasDirectAccess", &halvora::OrgGroupUserInfo::HasDirectAccess).OmitEmpty());

template <>
constexpr auto base::kFields<halvora::OrgGroupBrief> =
    base::Fields(base::Field("name", &halvora::OrgGroupBrief::Name).OmitEmpty(),
                 base::Field("perms", &halvora::OrgGroupBrief::Permissions).OmitEmpty(),
                 base::Field("owners", &halvora::OrgGroupBrief::Owners).OmitEmpty());

// Three of these members hold records described by the tables above, so decoding this one answer
// relies on all four tables.
template <>
constexpr auto base::kFields<halvora::OrgUsersPermissions> = base::Fields(
    base::Field("user_permissions", &halvora::OrgUsersPermissions::UserPermissions).OmitEmpty(),
    base::Field("direct_users", &halvora::OrgUsersPermissions::DirectUsers).OmitEmpty(),
    base::Field("from_groups", &halvora::OrgUsersPermissions::FromGroups).OmitEmpty(),
    base::Field("group_info", &halvora::OrgUsersPermissions::GroupInfo).OmitEmpty());

template <>
constexpr auto base::kFields<halvora::AddUserResponse> =
    base::Fields(base::Field("success", &halvora::AddUserResponse::Success).OmitEmpty(),
                 base::Field("role", &halvora::AddUserResponse::Role).OmitEmpty(),
                 base::Field("invite_sent", &halvora::AddUserResponse::InviteSent).OmitEmpty());

// The list is keyed "permissions" here, but "perms" in the user and group records.
template <>
constexpr auto base::kFields<halvora::SetUserRoleResponse> = base::Fields(
    base::Field("success", &halvora::SetUserRoleResponse::Success).OmitEmpty(),
    base::Field("role", &halvora::SetUserRoleResponse::Role).OmitEmpty(),
    base::Field("permissions", &halvora::SetUserRoleResponse::Permissions).OmitEmpty());

namespace halvora {

base::Expected<std::vector<std::string>> Organization::GetUsers() {
  // The names sit under a "users" key in the answer; unwrapping it lets the caller get a plain
  // vector.
  return RestCall("GET", {"orgs", GetOID(), "users"})
      .Unwrap("users")
      .Get<std::vector<std::string>>(client());
}

base::Expected<AddUserResponse> Organization::AddUser(const std::string& email, bool invite,
                                                      const std::string& role) {
  RestCall call("POST", {"orgs", GetOID(), "users"});
  call.Form("email", email).Form("role", role);
  // With invite false the field is left out altogether rather than sent as "false". The role is
  // sent either way, even when empty.
  if (invite) call.Form("invite_missing", "true");
  return call.Get<AddUserResponse>(client());
}

// The email goes in the form, not the path, so this shares its path with AddUser and differs by
// verb.
base::Expected<void> Organization::RemoveUser(const std::string& email) {
  return RestCall("DELETE", {"orgs", GetOID(), "users"}).Form("email", email).Send(client());
}

base::Expected<OrgUsersPermissions> Organization::GetUsersPermissions() {
  return RestCall("GET", {"orgs", GetOID(), "users", "permissions"})
      .Get<OrgUsersPermissions>(client());
}

// Takes one permission per call. Granting several means several calls, and a failure midway leaves
// the earlier grants in place.
base::Expected<void> Organization::AddUserPermission(const std::string& email,
                                                     const std::string& permission) {
  return RestCall("POST", {"orgs", GetOID(), "users", "permissions"})
      .Form("email", email)
      .Form("perm", permission)
      .Send(client());
}

base::Expected<void> Organization::RemoveUserPermission(const std::string& email,
                                                        const std::string& permission) {
  return RestCall("DELETE", {"orgs", GetOID(), "users", "permissions"})
      .Form("email", email)
      .Form("perm", permission)
      .Send(client());
}

// A returned record means the call went through; its Success member is passed on as decoded and
// not turned into an error, so callers have to look at both.
base::Expected<SetUserRoleResponse> Organization::SetUserRole(const std::string& email,
                                                              const std::string& role) {
  return RestCall("PUT", {"orgs", GetOID(), "users", "role"})
      .Form("email", email)
      .Form("role", role)
      .Get<SetUserRoleResponse>(client());
}

}  // namespace halvora
