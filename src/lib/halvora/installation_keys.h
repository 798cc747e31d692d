// Installation keys: the keys with which sensors enrol in the organization. The platform
// gives a key's tags as one comma-separated text and its creation time as a date text;
// documents hold the tags as a list.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/fields.h"

namespace halvora {

struct InstallationKey {
  uint64_t CreatedAt = 0;  // seconds since the Unix epoch
  std::string Description;
  std::string ID;
  std::string Key;
  std::string JsonKey;
  std::vector<std::string> Tags;
  bool UsePublicCA = false;

  // Same description, the same tags in any order (as many times each), the same CA flag.
  bool EqualsContent(const InstallationKey& other) const;
};

}  // namespace halvora

template <>
struct base::RecordType<halvora::InstallationKey> {
  static const base::TypeInfo kInfo;
};
