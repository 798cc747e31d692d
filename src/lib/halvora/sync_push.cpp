// Pushing a configuration document: the order of the sections, and the resources, which keep
// their own loop.
#include <set>

#include "base/strings.h"
#include "lib/halvora/sync_internal.h"

namespace halvora {
namespace {

// With both flags false the operation reports a name that was already as the document wants it.
void record(SyncOps& ops, std::string_view type, std::string name, bool added, bool removed) {
  ops.push_back(OrgSyncOperation{std::string(type), std::move(name), added, removed});
}

// The platform keeps the "service" resources under "replicant".
std::string liveCategory(const std::string& category) {
  return category == "service" ? "replicant" : category;
}

}  // namespace

// Names are compared within their category, not in one map of names as syncSection does it. Both
// phases work from the single listing read at the start, and an operation is recorded only after
// its call succeeded, or without a call in a dry run.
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
  // Both keys stand for the same live names, so they are joined before comparing. With "replicant"
  // listing a and "service" listing b, the wanted set is {a, b}; taken one at a time, each list
  // would remove the names of the other.
  std::set<std::string> replicants;
  // Tells a key listed with no names, which removes the live replicants, from a key that is
  // absent, which leaves them alone.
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
      // A category the document does not mention is left as it is, even when forced; one listed
      // with no names loses its live subscriptions.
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

// The caller's identity is read before the first section, so a failure there ends the push with
// nothing written. The sections append straight to result.Operations through ops, so a push that
// fails later returns its error together with what was done until then.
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
    // The text is built before the error is moved from. A section runs while the arguments of step
    // are evaluated, and the && before each call keeps a section that is switched off from running
    // at all.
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
    // A hive without records is passed over here, even when forced; the call over all of doc.Hives
    // further down is the one that still sees it.
    if (enabled == o.SyncHives->end() || !enabled->second || records == doc.Hives.end() ||
        records->second.empty()) {
      continue;
    }
    // The map of one entry limits this syncHive call to the current hive.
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
  // Nothing follows this step, so its result is not tested; on failure step has already set
  // result.Error.
  if (o.SyncYara) step(syncYara(*this, doc.Yara, o, ops), "yara: ");
  return result;
}

SyncPushResult Organization::SyncPushFromFiles(const std::string& configFile,
                                               const SyncOptions& options) {
  if (!options.IncludeLoader) return SyncPushResult{{}, base::Error("no include loader provided")};
  auto doc = loadEffectiveConfig("", configFile, options);
  // A failed load returns before SyncPush is called, so nothing has been pushed and the list of
  // operations is empty.
  if (!doc) return SyncPushResult{{}, std::move(doc).error()};
  return SyncPush(*doc, options);
}

}  // namespace halvora
