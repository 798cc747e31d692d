/*
 * Manages rules and sources through the organization's "yara" service, where the "action" entry of
 * each request selects the operation. Listings decode into maps keyed by name, using the field
 * tables below; additions and deletions report only success or failure. Listing sources also calls
 * YaraGetSource for each literal one, so its cost grows with their number. The EqualsContent
 * methods compare records without the author and update time.
 */
#include "lib/halvora/yara.h"

#include "lib/halvora/dict.h"
#include "lib/halvora/organization.h"

template <>
constexpr auto base::kFields<halvora::YaraRuleFilter> =
    base::Fields(base::Field("tags", &halvora::YaraRuleFilter::Tags),
                 base::Field("platforms", &halvora::YaraRuleFilter::Platforms));

template <>
constexpr auto base::kFields<halvora::YaraRule> =
    base::Fields(base::Field("by", &halvora::YaraRule::Author).OmitEmpty(),
                 base::Field("filters", &halvora::YaraRule::Filters),
                 base::Field("sources", &halvora::YaraRule::Sources).OmitEmpty(),
                 base::Field("updated", &halvora::YaraRule::LastUpdated).OmitEmpty());

template <>
constexpr auto base::kFields<halvora::YaraSource> =
    base::Fields(base::Field("by", &halvora::YaraSource::Author).OmitEmpty(),
                 base::Field("source", &halvora::YaraSource::Source).OmitEmpty(),
                 base::Field("content", &halvora::YaraSource::Content).OmitEmpty(),
                 base::Field("updated", &halvora::YaraSource::LastUpdated).OmitEmpty());

// These define the kInfo members declared in the header and are built from the records' fields, so
// they have to stay below the tables.
const base::TypeInfo base::RecordType<halvora::YaraRule>::kInfo =
    base::RecordTypeOf<halvora::YaraRule>();
const base::TypeInfo base::RecordType<halvora::YaraSource>::kInfo =
    base::RecordTypeOf<halvora::YaraSource>();

namespace halvora {
namespace {

// Changes its argument in place: an empty list becomes nullopt, while {"a"} and an already absent
// list stay as they are.
void absentWhenEmpty(std::optional<std::vector<std::string>>& l) {
  if (l && l->empty()) l.reset();
}

}  // namespace

bool YaraRule::EqualsContent(const YaraRule& other) const {
  // Takes the rule by value, so the clearing works on a copy. A rule with Tags = {} updated at 5
  // equals one without Tags updated at 9, but Tags {"a","b"} and {"b","a"} differ.
  const auto content = [](YaraRule r) {
    r.Author.clear();
    r.LastUpdated = 0;
    absentWhenEmpty(r.Filters.Tags);
    absentWhenEmpty(r.Filters.Platforms);
    absentWhenEmpty(r.Sources);
    // Comparing the JSON means a field added to the table joins the comparison by itself; one set
    // by the platform has to be cleared above as well.
    return base::ToJSON(r);
  };
  return content(*this) == content(other);
}

bool YaraSource::EqualsContent(const YaraSource& other) const {
  return Source == other.Source && Content == other.Content;
}

base::Expected<YaraRules> Organization::YaraListRules() {
  YaraRules rules;
  TRY(ServiceRequest(Into(rules), "yara", Dict(base::Object{{"action", "list_rules"}}), false));
  return rules;
}

// Tags and platforms go at the top level of the request, not under "filters" as in the listed
// record. Author and LastUpdated are not sent.
base::Expected<void> Organization::YaraRuleAdd(const std::string& name, const YaraRule& rule) {
  // ServiceRequest needs somewhere to decode to; the content is not looked at.
  Dict answer;
  return ServiceRequest(Into(answer), "yara",
                        Dict(base::Object{{"action", "add_rule"},
                                          {"name", name},
                                          {"sources", TextList(rule.Sources, false)},
                                          {"tags", TextList(rule.Filters.Tags, true)},
                                          {"platforms", TextList(rule.Filters.Platforms, true)}}),
                        false);
}

base::Expected<void> Organization::YaraRuleDelete(const std::string& name) {
  Dict answer;
  return ServiceRequest(Into(answer), "yara",
                        Dict(base::Object{{"action", "remove_rule"}, {"name", name}}), false);
}

// Literal sources are listed without their text, which is asked for one source at a time.
base::Expected<YaraSources> Organization::YaraListSources() {
  YaraSources sources;
  TRY(ServiceRequest(Into(sources), "yara", Dict(base::Object{{"action", "list_sources"}}), false));
  for (auto& [name, source] : sources) {
    if (source.Source != kLiteralYaraSource) continue;
    // One failed fetch fails the whole listing, so a caller does not get a map with some texts
    // missing.
    TRY_ASSIGN(source.Content, YaraGetSource(name));
    // Dropping the marker leaves a literal source as Content with an empty Source. EqualsContent
    // therefore matches it with a record that was filled in with text alone.
    source.Source.clear();
  }
  return sources;
}

base::Expected<void> Organization::YaraSourceAdd(const std::string& name,
                                                 const YaraSource& source) {
  Dict answer;
  return ServiceRequest(Into(answer), "yara",
                        Dict(base::Object{{"action", "add_source"},
                                          {"name", name},
                                          {"source", source.Source},
                                          {"content", source.Content}}),
                        false);
}

base::Expected<void> Organization::YaraSourceDelete(const std::string& name) {
  Dict answer;
  return ServiceRequest(Into(answer), "yara",
                        Dict(base::Object{{"action", "remove_source"}, {"name", name}}), false);
}

// This action takes the name under "source", whereas adding and removing a source use "name".
base::Expected<std::string> Organization::YaraGetSource(const std::string& sourceName) {
  Dict answer;
  TRY(ServiceRequest(Into(answer), "yara",
                     Dict(base::Object{{"action", "get_source"}, {"source", sourceName}}), false));
  // A missing or non-string content gives an empty string, not an error, so callers cannot tell it
  // from a source whose text is empty.
  const base::Value* content = answer.if_contains("content");
  return content != nullptr && content->is_string() ? std::string(content->get_string())
                                                    : std::string();
}

}  // namespace halvora
