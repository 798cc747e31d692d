/*
 * Lists, adds and deletes an organization's false-positive rules, with one request to the fp
 * resource under the organization's id for each call. Adding and deleting name the rule in a form
 * field, not in the path.
 */
#include "lib/halvora/fp_rule.h"

#include "lib/halvora/organization.h"
#include "lib/halvora/rest_call.h"

template <>
constexpr auto base::kFields<halvora::FPRule> = base::Fields(
    base::Field("data", &halvora::FPRule::Detection), base::Field("oid", &halvora::FPRule::OID),
    base::Field("name", &halvora::FPRule::Name).OmitEmpty());
// Stays below the field table, since an explicit specialization must be declared before its first
// use.
const base::TypeInfo base::RecordType<halvora::FPRule>::kInfo =
    base::RecordTypeOf<halvora::FPRule>();

namespace halvora {

base::Expected<std::map<std::string, FPRule>> Organization::FPRules() {
  return RestCall("GET", {"fp", GetOID()}).Get<std::map<std::string, FPRule>>(client());
}

base::Expected<void> Organization::FPRuleAdd(const std::string& name,
                                             const base::Value& detection) {
  return FPRuleAdd(name, detection, FPRuleOptions{});
}

// is_replace is sent in both cases, as the text true or false, and the rule content goes as JSON
// text in a single form field.
base::Expected<void> Organization::FPRuleAdd(const std::string& name, const base::Value& detection,
                                             const FPRuleOptions& options) {
  const bool replace = options.IsReplace;
  return RestCall("POST", {"fp", GetOID()})
      .Form("is_replace", replace ? "true" : "false")
      .Form("name", name)
      .Form("rule", base::WriteJSON(detection))
      .Send(client());
}

base::Expected<void> Organization::FPRuleDelete(const std::string& name) {
  return RestCall("DELETE", {"fp", GetOID()}).Form("name", name).Send(client());
}

}  // namespace halvora
