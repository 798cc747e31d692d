/*
 * Gives the exfil records their JSON field names, compares rules by content, and reads or changes
 * them through requests to the "exfil" service. Each request is a Dict whose "action" picks the
 * operation. Listing decodes the reply into the nested records, while additions send a flat form
 * with the filter lists beside the rule's own members. Text lists pass through TextList, whose
 * flag decides whether an absent list goes out as null or as [].
 */
#include "lib/halvora/exfil.h"

#include "lib/halvora/organization.h"

template <>
constexpr auto base::kFields<halvora::ExfilEventFilters> =
    base::Fields(base::Field("tags", &halvora::ExfilEventFilters::Tags),
                 base::Field("platforms", &halvora::ExfilEventFilters::Platforms));

// The update time and creator drop out when zero or empty; events and filters are written
// regardless.
template <>
constexpr auto base::kFields<halvora::ExfilRuleEvent> =
    base::Fields(base::Field("updated", &halvora::ExfilRuleEvent::LastUpdated).OmitEmpty(),
                 base::Field("by", &halvora::ExfilRuleEvent::CreatedBy).OmitEmpty(),
                 base::Field("events", &halvora::ExfilRuleEvent::Events),
                 base::Field("filters", &halvora::ExfilRuleEvent::Filters));

template <>
constexpr auto base::kFields<halvora::ExfilRuleWatch> =
    base::Fields(base::Field("updated", &halvora::ExfilRuleWatch::LastUpdated).OmitEmpty(),
                 base::Field("by", &halvora::ExfilRuleWatch::CreatedBy).OmitEmpty(),
                 base::Field("event", &halvora::ExfilRuleWatch::Event),
                 base::Field("value", &halvora::ExfilRuleWatch::Value),
                 base::Field("path", &halvora::ExfilRuleWatch::Path),
                 base::Field("operator", &halvora::ExfilRuleWatch::Operator),
                 base::Field("filters", &halvora::ExfilRuleWatch::Filters));

// The JSON names differ from the members' names: event rules sit under "list" and watch rules
// under "watch".
template <>
constexpr auto base::kFields<halvora::ExfilRulesType> =
    base::Fields(base::Field("perf", &halvora::ExfilRulesType::Performance).OmitEmpty(),
                 base::Field("list", &halvora::ExfilRulesType::Events).OmitEmpty(),
                 base::Field("watch", &halvora::ExfilRulesType::Watches).OmitEmpty());

const base::TypeInfo base::RecordType<halvora::ExfilRulesType>::kInfo =
    base::RecordTypeOf<halvora::ExfilRulesType>();
const base::TypeInfo base::RecordType<halvora::ExfilRuleEvent>::kInfo =
    base::RecordTypeOf<halvora::ExfilRuleEvent>();
const base::TypeInfo base::RecordType<halvora::ExfilRuleWatch>::kInfo =
    base::RecordTypeOf<halvora::ExfilRuleWatch>();

namespace halvora {
namespace {

// Absent and empty filter lists both become [], so they compare equal.
base::Value filtersContent(const ExfilEventFilters& f) {
  return base::Object{{"tags", TextList(f.Tags, true)}, {"platforms", TextList(f.Platforms, true)}};
}

}  // namespace

// Both rules go through the same lambda, so equal content gives equal text. Update time and
// creator are left out, so a rule read from the platform can equal one built locally. Order
// counts: events ["A","B"] and ["B","A"] differ.
bool ExfilRuleEvent::EqualsContent(const ExfilRuleEvent& other) const {
  const auto content = [](const ExfilRuleEvent& r) {
    return base::WriteJSON(base::Object{{"events", TextList(r.Events, false)},
                                        {"filters", filtersContent(r.Filters)}});
  };
  return content(*this) == content(other);
}

// Unlike the events of an event rule, an absent path equals an empty one here, though
// ExfilRuleWatchAdd sends the first as null and the second as [].
bool ExfilRuleWatch::EqualsContent(const ExfilRuleWatch& other) const {
  const auto content = [](const ExfilRuleWatch& r) {
    return base::WriteJSON(base::Object{{"event", r.Event},
                                        {"value", r.Value},
                                        {"path", TextList(r.Path, true)},
                                        {"operator", r.Operator},
                                        {"filters", filtersContent(r.Filters)}});
  };
  return content(*this) == content(other);
}

base::Expected<ExfilRulesType> Organization::ExfilRules() {
  ExfilRulesType rules;
  TRY(ServiceRequest(Into(rules), "exfil", Dict(base::Object{{"action", "list_rules"}}), false));
  return rules;
}

base::Expected<void> Organization::ExfilRuleEventAdd(const std::string& name,
                                                     const ExfilRuleEvent& rule) {
  // The reply is decoded into this local and then dropped; callers learn just success or failure.
  Dict answer;
  return ServiceRequest(Into(answer), "exfil",
                        Dict(base::Object{{"action", "add_event_rule"},
                                          {"name", name},
                                          {"events", TextList(rule.Events, false)},
                                          {"tags", TextList(rule.Filters.Tags, true)},
                                          {"platforms", TextList(rule.Filters.Platforms, true)}}),
                        false);
}

// Removal goes by name alone; the rule's content is neither read nor compared first.
base::Expected<void> Organization::ExfilRuleEventDelete(const std::string& name) {
  Dict answer;
  return ServiceRequest(Into(answer), "exfil",
                        Dict(base::Object{{"action", "remove_event_rule"}, {"name", name}}), false);
}

// The form is flat here too: tags and platforms stand beside the event, path and operator, not
// under "filters" as in the record's JSON form.
base::Expected<void> Organization::ExfilRuleWatchAdd(const std::string& name,
                                                     const ExfilRuleWatch& rule) {
  Dict answer;
  return ServiceRequest(Into(answer), "exfil",
                        Dict(base::Object{{"action", "add_watch"},
                                          {"name", name},
                                          {"operator", rule.Operator},
                                          {"event", rule.Event},
                                          {"value", rule.Value},
                                          {"path", TextList(rule.Path, false)},
                                          {"tags", TextList(rule.Filters.Tags, true)},
                                          {"platforms", TextList(rule.Filters.Platforms, true)}}),
                        false);
}

// Watches have their own action, so an event rule and a watch of the same name take separate calls
// to remove.
base::Expected<void> Organization::ExfilRuleWatchDelete(const std::string& name) {
  Dict answer;
  return ServiceRequest(Into(answer), "exfil",
                        Dict(base::Object{{"action", "remove_watch"}, {"name", name}}), false);
}

}  // namespace halvora
