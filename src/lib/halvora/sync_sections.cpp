// The pushed sections that follow the common pattern, each given its comparison, its add and
// its removal.
#include "lib/halvora/sync_internal.h"

namespace halvora {

base::Expected<void> syncFPRules(Organization& org, const std::map<std::string, OrgSyncFPRule>& doc,
                                 const SyncOptions& o, SyncOps& ops) {
  const SectionRules<OrgSyncFPRule, FPRule> rules{
      "fp-rule", [](const OrgSyncFPRule& d, const FPRule& l) { return d.DetectionEquals(l); },
      [&](const std::string& name, const OrgSyncFPRule& d) {
        return org.FPRuleAdd(name, base::ToValue(d.Detection), FPRuleOptions{true});
      },
      [&](const std::string& name, const FPRule&) { return org.FPRuleDelete(name); }};
  return syncSection(
      rules, doc, [&] { return org.FPRules(); }, false, o, ops);
}

// A document's output is named by its key.
base::Expected<void> syncOutputs(Organization& org, const std::map<std::string, OutputConfig>& doc,
                                 const SyncOptions& o, SyncOps& ops) {
  std::map<std::string, OutputConfig> named = doc;
  for (auto& [name, output] : named) output.Name = name;
  const SectionRules<OutputConfig, OutputConfig> rules{
      "output", [](const OutputConfig& d, const OutputConfig& l) { return d.Equals(l); },
      [&](const std::string&, const OutputConfig& d) -> base::Expected<void> {
        TRY(org.OutputAdd(d));
        return {};
      },
      [&](const std::string& name, const OutputConfig&) -> base::Expected<void> {
        TRY(org.OutputDel(name));
        return {};
      }};
  return syncSection(
      rules, named, [&] { return org.Outputs(); }, false, o, ops);
}

base::Expected<void> syncIntegrity(Organization& org,
                                   const std::map<std::string, OrgSyncIntegrityRule>& doc,
                                   const SyncOptions& o, SyncOps& ops) {
  const SectionRules<OrgSyncIntegrityRule, IntegrityRule> rules{
      "integrity",
      [](const OrgSyncIntegrityRule& d, const IntegrityRule& l) { return d.EqualsContent(l); },
      [&](const std::string& name, const OrgSyncIntegrityRule& d) {
        IntegrityRule rule;
        rule.Patterns = d.Patterns;
        rule.Filters.Tags = d.Tags;
        rule.Filters.Platforms = d.Platforms;
        return org.IntegrityRuleAdd(name, rule);
      },
      [&](const std::string& name, const IntegrityRule&) { return org.IntegrityRuleDelete(name); }};
  return syncSection(
      rules, doc, [&] { return org.IntegrityRules(); }, true, o, ops);
}

base::Expected<void> syncArtifacts(Organization& org,
                                   const std::map<std::string, OrgSyncArtifactRule>& doc,
                                   const SyncOptions& o, SyncOps& ops) {
  const SectionRules<OrgSyncArtifactRule, ArtifactRule> rules{
      "artifact",
      [](const OrgSyncArtifactRule& d, const ArtifactRule& l) { return d.EqualsContent(l); },
      [&](const std::string& name, const OrgSyncArtifactRule& d) {
        return org.ArtifactRuleAdd(name, d.ToArtifactRule());
      },
      [&](const std::string& name, const ArtifactRule&) { return org.ArtifactRuleDelete(name); }};
  return syncSection(
      rules, doc, [&] { return org.ArtifactsRules(); }, true, o, ops);
}

// Watches go first, then event rules, in both phases. "perf" only keeps a section from being
// skipped: it is never compared, pushed or removed.
base::Expected<void> syncExfil(Organization& org, const std::optional<ExfilRulesType>& doc,
                               const SyncOptions& o, SyncOps& ops) {
  const ExfilRulesType wanted = doc.value_or(ExfilRulesType{});
  if (!o.IsForce && wanted.Performance.empty() && wanted.Events.empty() && wanted.Watches.empty()) {
    return {};
  }
  const SectionRules<ExfilRuleWatch, ExfilRuleWatch> watches{
      "exfil-watch",
      [](const ExfilRuleWatch& d, const ExfilRuleWatch& l) { return d.EqualsContent(l); },
      [&](const std::string& name, const ExfilRuleWatch& d) {
        return org.ExfilRuleWatchAdd(name, d);
      },
      [&](const std::string& name, const ExfilRuleWatch&) {
        return org.ExfilRuleWatchDelete(name);
      }};
  const SectionRules<ExfilRuleEvent, ExfilRuleEvent> events{
      "exfil-list",
      [](const ExfilRuleEvent& d, const ExfilRuleEvent& l) { return d.EqualsContent(l); },
      [&](const std::string& name, const ExfilRuleEvent& d) {
        return org.ExfilRuleEventAdd(name, d);
      },
      [&](const std::string& name, const ExfilRuleEvent&) {
        return org.ExfilRuleEventDelete(name);
      }};
  const auto read = [&] { return org.ExfilRules(); };
  TRY_ASSIGN(const ExfilRulesType live, readLive(o, true, read));
  TRY(pushElements(watches, wanted.Watches, live.Watches, o, ops));
  TRY(pushElements(events, wanted.Events, live.Events, o, ops));
  if (!o.IsForce) return {};
  TRY_ASSIGN(const ExfilRulesType again, readLive(o, true, read));
  TRY(removeMissing(watches, wanted.Watches, again.Watches, o, ops));
  return removeMissing(events, wanted.Events, again.Events, o, ops);
}

// A changed key is replaced in place: without an id of its own it takes that of the live key
// of its description. Removal goes through the listing itself, so that every key of a
// description the document lacks goes, duplicates included.
base::Expected<void> syncInstallationKeys(Organization& org,
                                          const std::map<std::string, InstallationKey>& doc,
                                          const SyncOptions& o, SyncOps& ops) {
  if (!o.IsForce && doc.empty()) return {};
  const auto read = [&] { return org.InstallationKeys(); };
  TRY_ASSIGN(const std::vector<InstallationKey> listed, readLive(o, true, read));
  std::map<std::string, InstallationKey> live;
  for (const InstallationKey& k : listed) live.insert_or_assign(k.Description, k);
  std::map<std::string, InstallationKey> named = doc;
  for (auto& [description, key] : named) key.Description = description;

  const SectionRules<InstallationKey, InstallationKey> rules{
      "installation-key",
      [](const InstallationKey& d, const InstallationKey& l) { return d.EqualsContent(l); },
      [&](const std::string& description, const InstallationKey& d) -> base::Expected<void> {
        InstallationKey key = d;
        if (key.ID.empty()) {
          if (const auto it = live.find(description); it != live.end()) key.ID = it->second.ID;
        }
        TRY(org.AddInstallationKey(key));
        return {};
      },
      nullptr};
  TRY(pushElements(rules, named, live, o, ops));
  if (!o.IsForce) return {};
  TRY_ASSIGN(const std::vector<InstallationKey> again, readLive(o, true, read));
  for (const InstallationKey& key : again) {
    if (named.count(key.Description) != 0) continue;
    if (!o.IsDryRun) TRY(org.DelInstallationKey(key.ID));
    ops.push_back(OrgSyncOperation{"installation-key", key.Description, false, true});
  }
  return {};
}

// Sources are in place before the rules that name them are added, and rules are gone before
// the sources they name are removed.
base::Expected<void> syncYara(Organization& org, const std::optional<OrgConfigYara>& doc,
                              const SyncOptions& o, SyncOps& ops) {
  const OrgConfigYara wanted = doc.value_or(OrgConfigYara{});
  if (!o.IsForce && wanted.Rules.empty() && wanted.Sources.empty()) return {};
  const SectionRules<YaraSource, YaraSource> sources{
      "yara-source", [](const YaraSource& d, const YaraSource& l) { return d.EqualsContent(l); },
      [&](const std::string& name, const YaraSource& d) { return org.YaraSourceAdd(name, d); },
      [&](const std::string& name, const YaraSource&) { return org.YaraSourceDelete(name); }};
  const SectionRules<YaraRule, YaraRule> rules{
      "yara-rule", [](const YaraRule& d, const YaraRule& l) { return d.EqualsContent(l); },
      [&](const std::string& name, const YaraRule& d) { return org.YaraRuleAdd(name, d); },
      [&](const std::string& name, const YaraRule&) { return org.YaraRuleDelete(name); }};
  const auto readRules = [&] { return org.YaraListRules(); };
  const auto readSources = [&] { return org.YaraListSources(); };
  TRY_ASSIGN(const auto liveRules, readLive(o, true, readRules));
  TRY_ASSIGN(const auto liveSources, readLive(o, true, readSources));
  TRY(pushElements(sources, wanted.Sources, liveSources, o, ops));
  TRY(pushElements(rules, wanted.Rules, liveRules, o, ops));
  if (!o.IsForce) return {};
  TRY_ASSIGN(const auto againRules, readLive(o, true, readRules));
  TRY_ASSIGN(const auto againSources, readLive(o, true, readSources));
  TRY(removeMissing(rules, wanted.Rules, againRules, o, ops));
  return removeMissing(sources, wanted.Sources, againSources, o, ops);
}

}  // namespace halvora
