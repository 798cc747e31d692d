// The users of an organization and their permissions, directly given or through groups.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace halvora {

struct OrgUserInfo {
  std::string Email;
  std::string UID;
  std::vector<std::string> Permissions;
  bool MFAEnabled = false;
  std::vector<std::string> MFATypes;
};

struct OrgGroupUserInfo {
  std::string Email;
  std::map<std::string, bool> Groups;
  bool MFAEnabled = false;
  std::vector<std::string> MFATypes;
  bool HasDirectAccess = false;
};

struct OrgGroupBrief {
  std::string Name;
  std::vector<std::string> Permissions;
  std::vector<std::string> Owners;
};

// DirectUsers is a list and has to be scanned to find a user, while the other three members are
// maps looked up by key.
struct OrgUsersPermissions {
  std::map<std::string, std::vector<std::string>> UserPermissions;
  std::vector<OrgUserInfo> DirectUsers;
  std::map<std::string, OrgGroupUserInfo> FromGroups;
  std::map<std::string, OrgGroupBrief> GroupInfo;
};

// Success and InviteSent are separate flags, both false until an answer sets them, so one must not
// be read as implying the other.
struct AddUserResponse {
  bool Success = false;
  std::string Role;
  bool InviteSent = false;
};

struct SetUserRoleResponse {
  bool Success = false;
  std::string Role;
  std::vector<std::string> Permissions;
};

}  // namespace halvora
