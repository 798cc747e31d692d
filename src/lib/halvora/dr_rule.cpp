/*
 * Describes a rule record's JSON form, compares rules, and lists, adds and deletes them under the
 * organization's "rules" path. Listing and deletion share one filter mechanism: each filter edits
 * a text map, which then becomes the query or the form. Adding takes an options record instead,
 * and sends the detection and response as JSON text inside form fields.
 */
#include "lib/halvora/dr_rule.h"

#include <chrono>

#include "base/clock.h"
#include "lib/halvora/organization.h"
#include "lib/halvora/rest_call.h"

// Detection and response lack OmitEmpty, so they are written even when empty.
template <>
constexpr auto base::kFields<halvora::CoreDRRule> =
    base::Fields(base::Field("name", &halvora::CoreDRRule::Name).OmitEmpty(),
                 base::Field("namespace", &halvora::CoreDRRule::Namespace).OmitEmpty(),
                 base::Field("detect", &halvora::CoreDRRule::Detect),
                 base::Field("respond", &halvora::CoreDRRule::Response),
                 base::Field("is_enabled", &halvora::CoreDRRule::IsEnabled).OmitEmpty());
const base::TypeInfo base::RecordType<halvora::CoreDRRule>::kInfo =
    base::RecordTypeOf<halvora::CoreDRRule>();

namespace halvora {

namespace {

// The view may point into ns, so ns must outlive it.
std::string_view effectiveNamespace(const std::string& ns) {
  return ns.empty() ? kGeneralNamespace : std::string_view(ns);
}

URLValues filterValues(std::map<std::string, std::string> base,
                       const std::vector<DRRuleFilter>& filters) {
  // Filters run in order on the function's own copy, so a later one wins over an earlier one and
  // can replace a starting entry, such as the name in a deletion.
  for (const DRRuleFilter& f : filters) f(base);
  URLValues out;
  for (auto& [k, v] : base) out[k] = {std::move(v)};
  return out;
}

}  // namespace

bool CoreDRRule::IsInSameNamespace(const CoreDRRule& other) const {
  return effectiveNamespace(Namespace) == effectiveNamespace(other.Namespace);
}

// Detection and response are compared as JSON text: an absent detection (null) differs from an
// empty one ({}), while an enabled state that is not stated equals true.
bool CoreDRRule::Equal(const CoreDRRule& other) const {
  return IsInSameNamespace(other) && IsEnabled.value_or(true) == other.IsEnabled.value_or(true) &&
         base::ToJSON(Detect) == base::ToJSON(other.Detect) &&
         base::ToJSON(Response) == base::ToJSON(other.Response);
}

DRRuleFilter WithNamespace(std::string ns) {
  return [ns = std::move(ns)](std::map<std::string, std::string>& m) { m["namespace"] = ns; };
}

base::Expected<std::map<std::string, Dict>> Organization::DRRules(
    const std::vector<DRRuleFilter>& filters) {
  return RestCall("GET", {"rules", GetOID()})
      .Query(filterValues({}, filters))
      .Get<std::map<std::string, Dict>>(client());
}

base::Expected<void> Organization::DRRuleAdd(const std::string& name, const base::Value& detection,
                                             const base::Value& response) {
  return DRRuleAdd(name, detection, response, NewDRRuleOptions{});
}

base::Expected<void> Organization::DRRuleAdd(const std::string& name, const base::Value& detection,
                                             const base::Value& response,
                                             const NewDRRuleOptions& opt) {
  RestCall call("POST", {"rules", GetOID()});
  call.Form("name", name)
      .Form("is_replace", opt.IsReplace ? "true" : "false")
      .Form("detection", base::WriteJSON(detection))
      .Form("response", base::WriteJSON(response))
      .Form("is_enabled", opt.IsEnabled ? "true" : "false");
  if (opt.TTL != 0) {
    // The relative lifetime becomes an absolute time in milliseconds since the epoch: a TTL of 60
    // at 1,000 s sends 1060000. A negative TTL passes the test above and gives a time already
    // past.
    const base::Duration at = base::SatAdd(base::Clock::Real().Now().time_since_epoch(),
                                           base::SatMul(std::chrono::seconds(1), opt.TTL));
    call.Form("expire_on",
              std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(at).count()));
  }
  if (!opt.Namespace.empty()) call.Form("namespace", opt.Namespace);
  return call.Send(client());
}

base::Expected<void> Organization::DRRuleDelete(const std::string& name,
                                                const std::vector<DRRuleFilter>& filters) {
  return RestCall("DELETE", {"rules", GetOID()})
      .Form(filterValues({{"name", name}}, filters))
      .Send(client());
}

}  // namespace halvora
