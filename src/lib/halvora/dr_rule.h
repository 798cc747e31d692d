// Detection-and-response rules: named rules of detection and response, each in a namespace
// ("general" when none is named).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "base/fields.h"
#include "lib/halvora/dict.h"

namespace halvora {

struct CoreDRRule {
  std::string Name;
  std::string Namespace;  // empty means "general"
  Dict Detect;
  List Response;
  std::optional<bool> IsEnabled;  // absent means not stated, and counts as enabled

  // Same namespace, enabled state, detection and response; the name is not compared.
  bool Equal(const CoreDRRule& other) const;
  bool IsInSameNamespace(const CoreDRRule& other) const;
};

struct NewDRRuleOptions {
  bool IsReplace = false;
  std::string Namespace;  // none sent when empty
  bool IsEnabled = true;
  int64_t TTL = 0;  // seconds from now; 0 means no expiry
};

// Adds entries to the query of a listing or to the form of a deletion.
using DRRuleFilter = std::function<void(std::map<std::string, std::string>&)>;
DRRuleFilter WithNamespace(std::string ns);

inline constexpr std::string_view kGeneralNamespace = "general";

}  // namespace halvora

template <>
struct base::RecordType<halvora::CoreDRRule> {
  static const base::TypeInfo kInfo;
};
