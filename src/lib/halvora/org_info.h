// Records of the organization itself: its values, its summary, a new organization, and the
// rights of the caller.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace halvora {

struct OrgValueInfo {
  std::string Config;
  std::string Value;
};

struct OrganizationInformation {
  std::string OID;
  std::string SensorVersion;
  std::map<std::string, std::string> LatestVersions;
  int64_t NumberOutputs = 0;
  int64_t NumberInstallationKeys = 0;
  int64_t NumberRules = 0;
  std::string Name;
  int64_t SensorQuota = 0;
};

struct OnlineCount {
  int64_t Count = 0;
};

struct NewOrganizationData {
  std::string Oid;
};

struct NewOrganizationResponse {
  NewOrganizationData Data;
  bool Success = false;
};

struct Permission {
  std::string Name;
};

struct AuthorizeResult {
  std::string Ident;
  std::vector<Permission> Permissions;
};

}  // namespace halvora
