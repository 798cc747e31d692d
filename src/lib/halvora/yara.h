// Yara rules and sources of the organization's "yara" service: a source holds yara rules
// (given as literal text, or fetched from where the platform records); a rule applies sources
// to sensors by tag and platform.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/fields.h"

namespace halvora {

struct YaraRuleFilter {
  std::optional<std::vector<std::string>> Tags;
  std::optional<std::vector<std::string>> Platforms;
};

struct YaraRule {
  std::string Author;  // set by the platform
  YaraRuleFilter Filters;
  std::optional<std::vector<std::string>> Sources;
  int64_t LastUpdated = 0;  // set by the platform

  // Filters and sources alike, an empty list as an absent one; list order matters.
  bool EqualsContent(const YaraRule& other) const;
};

struct YaraSource {
  std::string Author;
  std::string Source;  // kLiteralYaraSource when the rules were given as text
  std::string Content;
  int64_t LastUpdated = 0;

  bool EqualsContent(const YaraSource& other) const;
};

inline constexpr std::string_view kLiteralYaraSource = "<literal rules>";

using YaraRules = std::map<std::string, YaraRule>;
using YaraSources = std::map<std::string, YaraSource>;

}  // namespace halvora

template <>
struct base::RecordType<halvora::YaraRule> {
  static const base::TypeInfo kInfo;
};
template <>
struct base::RecordType<halvora::YaraSource> {
  static const base::TypeInfo kInfo;
};
