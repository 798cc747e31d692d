// Integrity rules: path patterns whose changes the organization's "integrity" service
// reports, limited by sensor tags and platforms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/fields.h"

namespace halvora {

struct IntegrityRuleFilter {
  std::optional<std::vector<std::string>> Tags;
  std::optional<std::vector<std::string>> Platforms;
};

struct IntegrityRule {
  std::optional<std::vector<std::string>> Patterns;
  IntegrityRuleFilter Filters;
  std::string CreatedBy;     // set by the platform
  uint64_t LastUpdated = 0;  // set by the platform

  // Copies with the texts appended.
  IntegrityRule WithPatterns(const std::vector<std::string>& patterns) const;
  IntegrityRule WithTags(const std::vector<std::string>& tags) const;
  IntegrityRule WithPlatforms(const std::vector<std::string>& platforms) const;
};

}  // namespace halvora

template <>
struct base::RecordType<halvora::IntegrityRule> {
  static const base::TypeInfo kInfo;
};
