/*
 * Builds integrity rules and manages them through requests to the "integrity" service, where an
 * action name in the payload selects listing, adding or removing. The With methods return changed
 * copies, so a rule can be put together in a chain and then passed to IntegrityRuleAdd. The field
 * tables describe how a rule is read from the listing.
 */
#include "lib/halvora/integrity.h"

#include "lib/halvora/dict.h"
#include "lib/halvora/organization.h"

template <>
constexpr auto base::kFields<halvora::IntegrityRuleFilter> =
    base::Fields(base::Field("tags", &halvora::IntegrityRuleFilter::Tags),
                 base::Field("platforms", &halvora::IntegrityRuleFilter::Platforms));

template <>
constexpr auto base::kFields<halvora::IntegrityRule> =
    base::Fields(base::Field("patterns", &halvora::IntegrityRule::Patterns),
                 base::Field("filters", &halvora::IntegrityRule::Filters),
                 base::Field("by", &halvora::IntegrityRule::CreatedBy).OmitEmpty(),
                 base::Field("updated", &halvora::IntegrityRule::LastUpdated).OmitEmpty());

const base::TypeInfo base::RecordType<halvora::IntegrityRule>::kInfo =
    base::RecordTypeOf<halvora::IntegrityRule>();

namespace halvora {
namespace {

// Adds after what is there and keeps duplicates. An absent list is created first, so even an empty
// texts turns none into a present, empty list.
void append(std::optional<std::vector<std::string>>& to, const std::vector<std::string>& texts) {
  if (!to) to.emplace();
  to->insert(to->end(), texts.begin(), texts.end());
}

}  // namespace

IntegrityRule IntegrityRule::WithPatterns(const std::vector<std::string>& patterns) const {
  IntegrityRule r = *this;
  append(r.Patterns, patterns);
  return r;
}

IntegrityRule IntegrityRule::WithTags(const std::vector<std::string>& tags) const {
  IntegrityRule r = *this;
  append(r.Filters.Tags, tags);
  return r;
}

IntegrityRule IntegrityRule::WithPlatforms(const std::vector<std::string>& platforms) const {
  IntegrityRule r = *this;
  append(r.Filters.Platforms, platforms);
  return r;
}

base::Expected<std::map<std::string, IntegrityRule>> Organization::IntegrityRules() {
  std::map<std::string, IntegrityRule> rules;
  // The call fills rules through Into; on failure TRY returns the error and the local map is
  // dropped.
  TRY(ServiceRequest(Into(rules), "integrity", Dict(base::Object{{"action", "list_rules"}}),
                     false));
  return rules;
}

// Sends tags and platforms beside the patterns, not nested under "filters" as in the table above.
// CreatedBy and LastUpdated are left out.
base::Expected<void> Organization::IntegrityRuleAdd(const std::string& name,
                                                    const IntegrityRule& rule) {
  Dict answer;
  return ServiceRequest(Into(answer), "integrity",
                        Dict(base::Object{{"action", "add_rule"},
                                          {"name", name},
                                          {"patterns", TextList(rule.Patterns, true)},
                                          {"tags", TextList(rule.Filters.Tags, true)},
                                          {"platforms", TextList(rule.Filters.Platforms, true)}}),
                        false);
}

base::Expected<void> Organization::IntegrityRuleDelete(const std::string& name) {
  // The reply has to land somewhere, but its content is not used; just success or failure reaches
  // the caller.
  Dict answer;
  return ServiceRequest(Into(answer), "integrity",
                        Dict(base::Object{{"action", "remove_rule"}, {"name", name}}), false);
}

}  // namespace halvora
