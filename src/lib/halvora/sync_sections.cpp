// The pushed sections that follow the common pattern, each given its comparison, its add and
// its removal.
#include "lib/halvora/sync_internal.h"

namespace halvora {

// A subscription has no content: subscribed is equal.
base::Expected<void> syncExtensions(Organization& org, const std::vector<std::string>& doc,
                                    const SyncOptions& o, SyncOps& ops) {
  // syncSection works on maps by name, so the list becomes one with a constant value. A name
  // listed twice collapses to one entry, and gives one subscription and one operation.
  std::map<std::string, bool> wanted;
  for (const std::string& name : doc) wanted.emplace(name, true);
  // Because the comparison is constant, pushElements reaches the add only for a name that is not
  // live.
  const SectionRules<bool, bool> rules{
      "extension", [](bool, bool) { return true; },
      [&](const std::string& name, bool, const bool*) -> base::Expected<void> {
        if (auto r = org.SubscribeToExtension(name); !r) {
          // The error's text is argument 0 and the name argument 1, so the numbered fields put the
          // name first in the message.
          return base::Wrapf(std::move(r).error(), "subscribing to {1}: {0}", name);
        }
        return {};
      },
      [&](const std::string& name, bool) -> base::Expected<void> {
        if (auto r = org.UnsubscribeFromExtension(name); !r) {
          return base::Wrapf(std::move(r).error(), "unsubscribing to {1}: {0}", name);
        }
        return {};
      },
      nullptr};
  const auto read = [&]() -> base::Expected<std::map<std::string, bool>> {
    auto listed = org.Extensions();
    // A failed listing gets its own wording, which tells it apart from a subscription that failed.
    if (!listed) return base::Wrapf(std::move(listed).error(), "list subscribed extensions: {}");
    std::map<std::string, bool> live;
    for (const std::string& name : *listed) live.emplace(name, true);
    return live;
  };
  // No second read is needed before removing: the adds only bring in names from the document, and
  // removeMissing skips those anyway.
  return syncSection(rules, wanted, read, SectionReads{false, false}, o, ops);
}

// Removing a value means emptying it; a value already empty is left unreported.
base::Expected<void> syncOrgValues(Organization& org, const std::map<std::string, std::string>& doc,
                                   const SyncOptions& o, SyncOps& ops) {
  // The live side holds only what getSupportedOrgValues returns. A name outside the supported
  // list, or one refused with an HTTP status, has no live entry: a document that sets it pushes it
  // on each run, and a forced push never removes it.
  const SectionRules<std::string, std::string> rules{
      "org-value", [](const std::string& d, const std::string& l) { return d == l; },
      [&](const std::string& name, const std::string& value, const std::string*) {
        return org.OrgValueSet(name, value);
      },
      [&](const std::string& name, const std::string&) { return org.OrgValueSet(name, ""); },
      [](const std::string&, const std::string& live) { return live.empty(); }};
  return syncSection(
      rules, doc, [&] { return getSupportedOrgValues(org); }, SectionReads{}, o, ops);
}

// A rule that changes namespace is deleted from its old one before it is added to the new.
// Rules named with "__" are the platform's own: never removed, never reported.
base::Expected<void> syncDRRules(Organization& org, const WhoAmIJsonResponse& who,
                                 const std::map<std::string, CoreDRRule>& doc, const SyncOptions& o,
                                 SyncOps& ops) {
  // The flag is filled in on a copy before anything is compared, so a rule that does not set it is
  // compared and pushed as enabled.
  std::map<std::string, CoreDRRule> enabled = doc;
  for (auto& [name, rule] : enabled) {
    // IsEnabled is an optional, so this tests whether it is set, not its value: a rule explicitly
    // set to false stays disabled.
    if (!rule.IsEnabled) rule.IsEnabled = true;
  }
  // Used both for a forced removal and for a change of namespace. The namespace is passed in
  // because the two cases derive it differently.
  const auto remove = [&](const std::string& name, const std::string& ns) -> base::Expected<void> {
    if (auto r = org.DRRuleDelete(name, {WithNamespace(ns)}); !r) {
      return base::Wrapf(std::move(r).error(), "DRDelRule {1}: {0}", name);
    }
    return {};
  };
  const SectionRules<CoreDRRule, CoreDRRule> rules{
      "dr-rule", [](const CoreDRRule& d, const CoreDRRule& l) { return l.Equal(d); },
      [&](const std::string& name, const CoreDRRule& rule,
          const CoreDRRule* current) -> base::Expected<void> {
        // Reached only for a rule that is new or differs. Two namespaces can each hold a rule of
        // the same name, so an add alone could leave the old one standing. If the delete fails,
        // TRY returns before the add.
        if (current != nullptr && !current->IsInSameNamespace(rule)) {
          const std::string& ns = current->Namespace;
          // A live rule with no namespace recorded is deleted from the general one.
          TRY(remove(name, ns.empty() ? std::string(kGeneralNamespace) : ns));
        }
        NewDRRuleOptions add;
        // The add also serves a rule that is live in the same namespace but differs; that one was
        // not deleted first, so it has to be replaced.
        add.IsReplace = true;
        add.Namespace = rule.Namespace;
        // The loop at the top has set the flag on each rule, so there is a value to dereference.
        add.IsEnabled = *rule.IsEnabled;
        if (auto r =
                org.DRRuleAdd(name, base::ToValue(rule.Detect), base::ToValue(rule.Response), add);
            !r) {
          return base::Wrapf(std::move(r).error(), "DRRuleAdd {1}: {0}", name);
        }
        return {};
      },
      [&](const std::string& name, const CoreDRRule& live) { return remove(name, live.Namespace); },
      [](const std::string& name, const CoreDRRule&) { return name.starts_with("__"); }};
  // Only namespaces the caller may list are read, so a live rule in another one is neither
  // compared nor removed.
  const auto read = [&] {
    return drRulesFromNamespaces(org, resolveAvailableNamespaces(org, who));
  };
  // The listing from before the adds serves for the removals too. It may still show a moved rule
  // in its old namespace, but that rule's name is in the document, so removeMissing passes over
  // it.
  return syncSection(rules, enabled, read, SectionReads{false, false}, o, ops);
}

base::Expected<void> syncFPRules(Organization& org, const std::map<std::string, OrgSyncFPRule>& doc,
                                 const SyncOptions& o, SyncOps& ops) {
  // Only the detection is compared. No Keep is given, and removeMissing tests for that before
  // calling it, so a forced push removes each live rule that the document lacks.
  const SectionRules<OrgSyncFPRule, FPRule> rules{
      "fp-rule", [](const OrgSyncFPRule& d, const FPRule& l) { return d.DetectionEquals(l); },
      [&](const std::string& name, const OrgSyncFPRule& d, const FPRule*) {
        return org.FPRuleAdd(name, base::ToValue(d.Detection), FPRuleOptions{true});
      },
      [&](const std::string& name, const FPRule&) { return org.FPRuleDelete(name); }};
  return syncSection(
      rules, doc, [&] { return org.FPRules(); }, SectionReads{}, o, ops);
}

// A document's output is named by its key.
base::Expected<void> syncOutputs(Organization& org, const std::map<std::string, OutputConfig>& doc,
                                 const SyncOptions& o, SyncOps& ops) {
  std::map<std::string, OutputConfig> named = doc;
  // OutputAdd gets no separate name, so the field has to carry it. An output under the key "siem"
  // whose Name says "old" is pushed as "siem", the name by which it is also looked up among the
  // live ones and spared from removal.
  for (auto& [name, output] : named) output.Name = name;
  const SectionRules<OutputConfig, OutputConfig> rules{
      "output", [](const OutputConfig& d, const OutputConfig& l) { return d.Equals(l); },
      [&](const std::string&, const OutputConfig& d, const OutputConfig*) -> base::Expected<void> {
        // TRY drops the value that the call returns, since the rules expect an Expected<void>.
        TRY(org.OutputAdd(d));
        return {};
      },
      [&](const std::string& name, const OutputConfig&) -> base::Expected<void> {
        TRY(org.OutputDel(name));
        return {};
      }};
  return syncSection(
      rules, named, [&] { return org.Outputs(); }, SectionReads{}, o, ops);
}

base::Expected<void> syncIntegrity(Organization& org,
                                   const std::map<std::string, OrgSyncIntegrityRule>& doc,
                                   const SyncOptions& o, SyncOps& ops) {
  const SectionRules<OrgSyncIntegrityRule, IntegrityRule> rules{
      "integrity",
      [](const OrgSyncIntegrityRule& d, const IntegrityRule& l) { return d.EqualsContent(l); },
      [&](const std::string& name, const OrgSyncIntegrityRule& d, const IntegrityRule*) {
        // Tags and platforms lie flat in the document but under Filters in the platform's rule.
        // The rule starts out fresh, so a field not set here goes out with its default; a new
        // document field has to be copied here to take effect.
        IntegrityRule rule;
        rule.Patterns = d.Patterns;
        rule.Filters.Tags = d.Tags;
        rule.Filters.Platforms = d.Platforms;
        return org.IntegrityRuleAdd(name, rule);
      },
      [&](const std::string& name, const IntegrityRule&) { return org.IntegrityRuleDelete(name); }};
  // The first flag reads the rules again before removing. The second lets a dry run treat an
  // organization without the service as having no rules; a real push returns that error.
  return syncSection(
      rules, doc, [&] { return org.IntegrityRules(); }, SectionReads{true, true}, o, ops);
}

base::Expected<void> syncArtifacts(Organization& org,
                                   const std::map<std::string, OrgSyncArtifactRule>& doc,
                                   const SyncOptions& o, SyncOps& ops) {
  const SectionRules<OrgSyncArtifactRule, ArtifactRule> rules{
      "artifact",
      [](const OrgSyncArtifactRule& d, const ArtifactRule& l) { return d.EqualsContent(l); },
      [&](const std::string& name, const OrgSyncArtifactRule& d, const ArtifactRule*) {
        // The document's form is converted only for the add; the comparison takes the two forms as
        // they are.
        return org.ArtifactRuleAdd(name, d.ToArtifactRule());
      },
      [&](const std::string& name, const ArtifactRule&) { return org.ArtifactRuleDelete(name); }};
  return syncSection(
      rules, doc, [&] { return org.ArtifactsRules(); }, SectionReads{true, true}, o, ops);
}

// Watches go first, then event rules, in both phases. "perf" only keeps a section from being
// skipped: it is never compared, pushed or removed.
base::Expected<void> syncExfil(Organization& org, const std::optional<ExfilRulesType>& doc,
                               const SyncOptions& o, SyncOps& ops) {
  // An absent section counts as an empty one. Without force it is skipped, but a forced push then
  // removes the live watches and event rules.
  const ExfilRulesType wanted = doc.value_or(ExfilRulesType{});
  if (!o.IsForce && wanted.Performance.empty() && wanted.Events.empty() && wanted.Watches.empty()) {
    return {};
  }
  const SectionRules<ExfilRuleWatch, ExfilRuleWatch> watches{
      "exfil-watch",
      [](const ExfilRuleWatch& d, const ExfilRuleWatch& l) { return d.EqualsContent(l); },
      [&](const std::string& name, const ExfilRuleWatch& d, const ExfilRuleWatch*) {
        return org.ExfilRuleWatchAdd(name, d);
      },
      [&](const std::string& name, const ExfilRuleWatch&) {
        return org.ExfilRuleWatchDelete(name);
      }};
  const SectionRules<ExfilRuleEvent, ExfilRuleEvent> events{
      "exfil-list",
      [](const ExfilRuleEvent& d, const ExfilRuleEvent& l) { return d.EqualsContent(l); },
      [&](const std::string& name, const ExfilRuleEvent& d, const ExfilRuleEvent*) {
        return org.ExfilRuleEventAdd(name, d);
      },
      [&](const std::string& name, const ExfilRuleEvent&) {
        return org.ExfilRuleEventDelete(name);
      }};
  const auto read = [&] { return org.ExfilRules(); };
  // One listing returns both kinds, so the two phases are called directly instead of through
  // syncSection, which handles a single map. Each read then serves watches and events alike.
  TRY_ASSIGN(const ExfilRulesType live, readLive(o, true, read));
  TRY(pushElements(watches, wanted.Watches, live.Watches, o, ops));
  TRY(pushElements(events, wanted.Events, live.Events, o, ops));
  if (!o.IsForce) return {};
  // Read after both kinds were added and before either is removed, so the two removals work from
  // the same state.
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
  // The phases are driven by hand here, because the platform lists keys as a vector and not by
  // name, so the early return of syncSection is repeated.
  if (!o.IsForce && doc.empty()) return {};
  const auto read = [&] { return org.InstallationKeys(); };
  TRY_ASSIGN(const std::vector<InstallationKey> listed, readLive(o, true, read));
  std::map<std::string, InstallationKey> live;
  // Descriptions need not be unique among live keys, and the last one listed stands for its
  // description. With ids 1 and 2 both described as "web", a changed "web" is compared with 2 and
  // takes its id, and key 1 is left as it is.
  for (const InstallationKey& k : listed) live.insert_or_assign(k.Description, k);
  std::map<std::string, InstallationKey> named = doc;
  // AddInstallationKey is given only the key, so the description has to be in it.
  for (auto& [description, key] : named) key.Description = description;

  // There is no removal function, so these rules may go to pushElements only: removeMissing would
  // call an empty std::function, which throws.
  const SectionRules<InstallationKey, InstallationKey> rules{
      "installation-key",
      [](const InstallationKey& d, const InstallationKey& l) { return d.EqualsContent(l); },
      [&](const std::string&, const InstallationKey& d,
          const InstallationKey* current) -> base::Expected<void> {
        InstallationKey key = d;
        // An id given in the document wins over the live one. A description with no live key goes
        // out with its ID still empty.
        if (key.ID.empty() && current != nullptr) key.ID = current->ID;
        TRY(org.AddInstallationKey(key));
        return {};
      },
      nullptr};
  TRY(pushElements(rules, named, live, o, ops));
  if (!o.IsForce) return {};
  TRY_ASSIGN(const std::vector<InstallationKey> again, readLive(o, true, read));
  // This walks the listing and not a map, which would hold one key per description. Two live keys
  // described as "old" that the document lacks give two deletions, each by its own id, and two
  // operations.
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
      [&](const std::string& name, const YaraSource& d, const YaraSource*) {
        return org.YaraSourceAdd(name, d);
      },
      [&](const std::string& name, const YaraSource&) { return org.YaraSourceDelete(name); }};
  const SectionRules<YaraRule, YaraRule> rules{
      "yara-rule", [](const YaraRule& d, const YaraRule& l) { return d.EqualsContent(l); },
      [&](const std::string& name, const YaraRule& d, const YaraRule*) {
        return org.YaraRuleAdd(name, d);
      },
      [&](const std::string& name, const YaraRule&) { return org.YaraRuleDelete(name); }};
  const auto readRules = [&] { return org.YaraListRules(); };
  const auto readSources = [&] { return org.YaraListSources(); };
  // Both listings are read before the first write, so a failure of either leaves the organization
  // unchanged.
  TRY_ASSIGN(const auto liveRules, readLive(o, true, readRules));
  TRY_ASSIGN(const auto liveSources, readLive(o, true, readSources));
  // Two syncSection calls could not keep this order: the one for sources would also remove old
  // sources before the rules were handled.
  TRY(pushElements(sources, wanted.Sources, liveSources, o, ops));
  TRY(pushElements(rules, wanted.Rules, liveRules, o, ops));
  if (!o.IsForce) return {};
  TRY_ASSIGN(const auto againRules, readLive(o, true, readRules));
  TRY_ASSIGN(const auto againSources, readLive(o, true, readSources));
  // If a rule cannot be removed, TRY returns here and the sources stay, so none is taken from
  // under a rule that may still name it.
  TRY(removeMissing(rules, wanted.Rules, againRules, o, ops));
  return removeMissing(sources, wanted.Sources, againSources, o, ops);
}

}  // namespace halvora
