// User groups: who belongs to a group, who owns it, which organizations it reaches and with
// which permissions. Groups belong to users rather than to an organization, so their calls are
// made on the Client, and on a Group handle that names one group.
#pragma once

#include <string>
#include <vector>

#include "base/expected.h"
#include "lib/halvora/dict.h"

namespace halvora {

class Client;

struct GroupListItem {
  std::string GID;
  std::string Name;
};

struct GroupOrg {
  std::string OrgName;
  std::string OrgID;
};

struct GroupInfo {
  std::string GroupID;
  std::string Name;
  std::vector<std::string> Owners;
  std::vector<std::string> Members;
  std::vector<GroupOrg> Orgs;
  std::vector<std::string> Permissions;
};

struct GroupCreateData {
  std::string GID;
};

struct GroupCreateResponse {
  GroupCreateData Data;
  bool Success = false;
};

// One group, by id, on the client that made the handle (not owned; it must outlive the
// handle). Making one sends nothing; each call sends one request about that group.
struct Group {
  std::string GID;
  halvora::Client* Client = nullptr;

  base::Expected<GroupInfo> GetInfo() const;
  base::Expected<void> Delete() const;
  // An address without an account gets an invitation only when invite is set.
  base::Expected<void> AddMember(const std::string& email, bool invite) const;
  base::Expected<void> RemoveMember(const std::string& email) const;
  base::Expected<void> AddOwner(const std::string& email, bool invite) const;
  base::Expected<void> RemoveOwner(const std::string& email) const;
  // Replaces the group's permissions with these.
  base::Expected<void> SetPermissions(const std::vector<std::string>& permissions) const;
  base::Expected<void> AddOrg(const std::string& oid) const;
  base::Expected<void> RemoveOrg(const std::string& oid) const;
};

}  // namespace halvora
