// Records of the organization's account: its usage and error records, the organizations the
// current user reaches, API keys, the organization's technique coverage and the times at which
// a sensor has data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/halvora/dict.h"

namespace halvora {

struct OrgError {
  std::string Component;
  std::string Error;
  int64_t Timestamp = 0;
  std::string OID;
  Dict Extra;
};

// Absent counts differ from zero ones.
struct UserOrgInfo {
  std::string Code;
  std::string OID;
  std::string Name;
  std::string Description;
  std::string Status;
  std::optional<int64_t> SensorOnline;
  std::optional<int64_t> SensorQuota;
  std::optional<std::string> SensorVersion;
  std::vector<std::string> Permissions;
  std::vector<OrgError> Errors;
  std::optional<std::string> SiteName;
  bool IsOwner = false;
  std::string Region;
};

// One page of the user's organizations; zero and empty members are not sent.
struct ListUserOrgsOptions {
  int64_t Offset = 0;
  int64_t Limit = 0;
  std::string Filter;
  std::string SortBy;
  std::string SortOrder;
  std::vector<std::string> Fields;
};

struct APIKeyInfo {
  std::string KeyHash;
  std::string Description;
  std::vector<std::string> Permissions;
  int64_t CreatedAt = 0;
  std::string CreatedBy;
  std::string OID;
  std::string AllowedIPRange;
  int64_t LastUsed = 0;
};

// A new key: Key is its secret, given once and never kept here; KeyHash names it afterwards.
struct APIKeyCreate {
  std::string Key;
  std::string KeyHash;
};

struct MITREVersion {
  std::string Layer;
  std::string Navigator;
};

struct MITRETechniqueCoverage {
  std::string TechniqueID;
  bool Enabled = false;
  std::string Color;
};

struct MITREReport {
  std::string Name;
  MITREVersion Versions;
  int64_t Sorting = 0;
  std::string Description;
  std::string Domain;
  std::vector<MITRETechniqueCoverage> Techniques;
};

struct SensorTimeData {
  std::string SID;
  std::vector<int64_t> Timestamps;
  int64_t Start = 0;
  int64_t End = 0;
};

}  // namespace halvora
