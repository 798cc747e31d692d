// Pushing a configuration document: the order of the sections, and the sections that keep
// their own loops (resources, extensions, organization values, detection rules).
#include <algorithm>
#include <set>

#include "base/strings.h"
#include "lib/halvora/sync_internal.h"

namespace halvora {
namespace {

void record(SyncOps& ops, std::string_view type, std::string name, bool added, bool removed) {
  ops.push_back(OrgSyncOperation{std::string(type), std::move(name), added, removed});
}

// The platform keeps the "service" resources under "replicant".
std::string liveCategory(const std::string& category) {
  return category == "service" ? "replicant" : category;
}

}  // namespace

base::Expected<void> syncResources(Organization& org,
                                   const std::map<std::string, std::vector<std::string>>& doc,
                                   const SyncOptions& o, SyncOps& ops) {
  if (!o.IsForce && doc.empty()) return {};
  TRY_ASSIGN(ResourcesByCategory live, org.Resources());
  for (const auto& [category, names] : doc) {
    const std::string cat = liveCategory(category);
    const std::set<std::string>& subscribed = live.GetForCategory(cat);
    for (const std::string& name : names) {
      const bool present = subscribed.count(name) != 0;
      if (!present && !o.IsDryRun) TRY(org.ResourceSubscribe(name, cat));
      record(ops, "resource", cat + "/" + name, !present, false);
    }
  }
  // An empty section removes nothing, even when forced.
  if (!o.IsForce || doc.empty()) return {};
  std::set<std::string> replicants;
  bool listsReplicants = false;
  for (const char* key : {"replicant", "service"}) {
    if (const auto it = doc.find(key); it != doc.end()) {
      listsReplicants = true;
      replicants.insert(it->second.begin(), it->second.end());
    }
  }
  for (const auto& [cat, names] : live) {
    std::set<std::string> wanted;
    if (cat == "replicant" || cat == "service") {
      if (!listsReplicants) continue;
      wanted = replicants;
    } else {
      const auto it = doc.find(cat);
      if (it == doc.end()) continue;
      wanted.insert(it->second.begin(), it->second.end());
    }
    for (const std::string& name : names) {
      if (wanted.count(name) != 0) continue;
      if (!o.IsDryRun) TRY(org.ResourceUnsubscribe(name, cat));
      record(ops, "resource", cat + "/" + name, false, true);
    }
  }
  return {};
}

base::Expected<void> syncExtensions(Organization& org, const std::vector<std::string>& doc,
                                    const SyncOptions& o, SyncOps& ops) {
  if (!o.IsForce && doc.empty()) return {};
  auto listed = org.Extensions();
  if (!listed) return base::Wrapf(std::move(listed).error(), "list subscribed extensions: {}");
  const std::set<std::string> live(listed->begin(), listed->end());
  std::set<std::string> wanted;
  for (const std::string& name : doc) {
    if (!wanted.insert(name).second) continue;
    const bool present = live.count(name) != 0;
    if (!present && !o.IsDryRun) {
      if (auto r = org.SubscribeToExtension(name); !r) {
        return base::Wrapf(std::move(r).error(), "subscribing to {1}: {0}", name);
      }
    }
    record(ops, "extension", name, !present, false);
  }
  if (!o.IsForce) return {};
  for (const std::string& name : live) {
    if (wanted.count(name) != 0) continue;
    if (!o.IsDryRun) {
      if (auto r = org.UnsubscribeFromExtension(name); !r) {
        return base::Wrapf(std::move(r).error(), "unsubscribing to {1}: {0}", name);
      }
    }
    record(ops, "extension", name, false, true);
  }
  return {};
}

// Removing a value means emptying it; a value already empty is left unreported.
base::Expected<void> syncOrgValues(Organization& org, const std::map<std::string, std::string>& doc,
                                   const SyncOptions& o, SyncOps& ops) {
  if (!o.IsForce && doc.empty()) return {};
  TRY_ASSIGN(const auto live, getSupportedOrgValues(org));
  for (const auto& [name, value] : doc) {
    const auto it = live.find(name);
    const bool equal = it != live.end() && it->second == value;
    if (!equal && !o.IsDryRun) TRY(org.OrgValueSet(name, value));
    record(ops, "org-value", name, !equal, false);
  }
  if (!o.IsForce) return {};
  TRY_ASSIGN(const auto again, getSupportedOrgValues(org));
  for (const auto& [name, value] : again) {
    if (doc.count(name) != 0 || value.empty()) continue;
    if (!o.IsDryRun) TRY(org.OrgValueSet(name, ""));
    record(ops, "org-value", name, false, true);
  }
  return {};
}

// A rule that changes namespace is deleted from its old one before it is added to the new.
// Rules named with "__" are the platform's own: never removed, never reported.
base::Expected<void> syncDRRules(Organization& org, const WhoAmIJsonResponse& who,
                                 const std::map<std::string, CoreDRRule>& doc, const SyncOptions& o,
                                 SyncOps& ops) {
  if (!o.IsForce && doc.empty()) return {};
  TRY_ASSIGN(const auto live, drRulesFromNamespaces(org, resolveAvailableNamespaces(org, who)));
  for (const auto& [name, given] : doc) {
    CoreDRRule rule = given;
    if (!rule.IsEnabled) rule.IsEnabled = true;
    const auto it = live.find(name);
    if (it != live.end() && it->second.Equal(rule)) {
      record(ops, "dr-rule", name, false, false);
      continue;
    }
    if (!o.IsDryRun) {
      if (it != live.end() && !it->second.IsInSameNamespace(rule)) {
        const std::string& ns = it->second.Namespace;
        if (auto r = org.DRRuleDelete(
                name, {WithNamespace(ns.empty() ? std::string(kGeneralNamespace) : ns)});
            !r) {
          return base::Wrapf(std::move(r).error(), "DRDelRule {1}: {0}", name);
        }
      }
      NewDRRuleOptions add;
      add.IsReplace = true;
      add.Namespace = rule.Namespace;
      add.IsEnabled = *rule.IsEnabled;
      if (auto r =
              org.DRRuleAdd(name, base::ToValue(rule.Detect), base::ToValue(rule.Response), add);
          !r) {
        return base::Wrapf(std::move(r).error(), "DRRuleAdd {1}: {0}", name);
      }
    }
    record(ops, "dr-rule", name, true, false);
  }
  if (!o.IsForce) return {};
  for (const auto& [name, rule] : live) {
    if (doc.count(name) != 0 || name.starts_with("__")) continue;
    if (!o.IsDryRun) {
      if (auto r = org.DRRuleDelete(name, {WithNamespace(rule.Namespace)}); !r) {
        return base::Wrapf(std::move(r).error(), "DRDelRule {1}: {0}", name);
      }
    }
    record(ops, "dr-rule", name, false, true);
  }
  return {};
}

SyncPushResult Organization::SyncPush(const OrgConfig& doc, const SyncOptions& o) {
  SyncPushResult result;
  auto who = WhoAmI();
  if (!who) {
    result.Error = std::move(who).error();
    return result;
  }
  SyncOps& ops = result.Operations;
  // Runs one step; false ends the push with the step's error between before and after.
  const auto step = [&](base::Expected<void> done, std::string before,
                        std::string_view after = {}) {
    if (done) return true;
    std::string text = std::move(before) + done.error().Text() + std::string(after);
    result.Error = base::Wrap(std::move(done).error(), std::move(text));
    return false;
  };

  if (o.SyncResources && !step(syncResources(*this, doc.Resources, o, ops), "resources: ")) {
    return result;
  }
  // Hives that other sections may name go early, one at a time.
  for (const char* hive : {"secret", "yara", "lookup"}) {
    if (!o.SyncHives) break;
    const auto enabled = o.SyncHives->find(hive);
    const auto records = doc.Hives.find(hive);
    if (enabled == o.SyncHives->end() || !enabled->second || records == doc.Hives.end() ||
        records->second.empty()) {
      continue;
    }
    const std::map<std::string, SyncHiveConfigData> one{*records};
    if (!step(syncHive(*this, one, o, ops), "sync_hives " + base::Quote(hive) + ": ", " "))
      return result;
  }
  if (o.SyncExtensions && !step(syncExtensions(*this, doc.Extensions, o, ops), "extensions: ")) {
    return result;
  }
  if (o.SyncOrgValues && !step(syncOrgValues(*this, doc.OrgValues, o, ops), "org-value: ")) {
    return result;
  }
  if (o.SyncDRRules && !step(syncDRRules(*this, *who, doc.DRRules, o, ops), "dr-rules: ")) {
    return result;
  }
  if (o.SyncFPRules && !step(syncFPRules(*this, doc.FPRules, o, ops), "fp-rules: ")) {
    return result;
  }
  if (o.SyncOutputs && !step(syncOutputs(*this, doc.Outputs, o, ops), "outputs: ")) {
    return result;
  }
  if (o.SyncIntegrity && !step(syncIntegrity(*this, doc.Integrity, o, ops), "integrity: ")) {
    return result;
  }
  if (o.SyncArtifacts && !step(syncArtifacts(*this, doc.Artifacts, o, ops), "artifact: ")) {
    return result;
  }
  if (o.SyncExfil && !step(syncExfil(*this, doc.Exfil, o, ops), "exfil: ")) return result;
  if (o.SyncHives && !o.SyncHives->empty() &&
      !step(syncHive(*this, doc.Hives, o, ops), "sync_hives: ", " ")) {
    return result;
  }
  if (o.SyncInstallationKeys &&
      !step(syncInstallationKeys(*this, doc.InstallationKeys, o, ops), "installation_keys: ")) {
    return result;
  }
  if (o.SyncYara) step(syncYara(*this, doc.Yara, o, ops), "yara: ");
  return result;
}

SyncPushResult Organization::SyncPushFromFiles(const std::string& configFile,
                                               const SyncOptions& options) {
  if (!options.IncludeLoader) return SyncPushResult{{}, base::Error("no include loader provided")};
  auto doc = loadEffectiveConfig("", configFile, options);
  if (!doc) return SyncPushResult{{}, std::move(doc).error()};
  return SyncPush(*doc, options);
}

}  // namespace halvora
