// Exfil rules: event rules name events to send and where; watch rules test one value in an
// event. They live in the organization's "exfil" service.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/fields.h"
#include "lib/halvora/dict.h"

namespace halvora {

struct ExfilEventFilters {
  std::optional<std::vector<std::string>> Tags;
  std::optional<std::vector<std::string>> Platforms;
};

struct ExfilRuleEvent {
  uint64_t LastUpdated = 0;  // set by the platform
  std::string CreatedBy;     // set by the platform
  std::optional<std::vector<std::string>> Events;
  ExfilEventFilters Filters;

  // The events and filters alike; an absent events list differs from an empty one.
  bool EqualsContent(const ExfilRuleEvent& other) const;
};

struct ExfilRuleWatch {
  uint64_t LastUpdated = 0;
  std::string CreatedBy;
  std::string Event;
  std::string Value;
  std::optional<std::vector<std::string>> Path;
  std::string Operator;
  ExfilEventFilters Filters;

  bool EqualsContent(const ExfilRuleWatch& other) const;
};

struct ExfilRulesType {
  Dict Performance;
  std::map<std::string, ExfilRuleEvent> Events;
  std::map<std::string, ExfilRuleWatch> Watches;
};

}  // namespace halvora

template <>
struct base::RecordType<halvora::ExfilRulesType> {
  static const base::TypeInfo kInfo;
};
template <>
struct base::RecordType<halvora::ExfilRuleEvent> {
  static const base::TypeInfo kInfo;
};
template <>
struct base::RecordType<halvora::ExfilRuleWatch> {
  static const base::TypeInfo kInfo;
};
