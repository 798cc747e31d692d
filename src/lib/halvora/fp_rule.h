// False-positive rules: named rules whose content suppresses matching detections.
#pragma once

#include <string>

#include "base/fields.h"
#include "lib/halvora/dict.h"

namespace halvora {

struct FPRule {
  Dict Detection;
  std::string OID;
  std::string Name;
};

struct FPRuleOptions {
  bool IsReplace = false;
};

}  // namespace halvora

template <>
struct base::RecordType<halvora::FPRule> {
  static const base::TypeInfo kInfo;
};
