// Reading the live organization into a configuration document, section by section.
#include <utility>

#include "lib/halvora/sync_internal.h"

namespace halvora {
namespace {

// The namespaces the caller may read, each granted by one permission, in reading order.
constexpr std::pair<const char*, const char*> kNamespacePermissions[] = {
    {"dr.list", "general"}, {"dr.list.managed", "managed"}, {"dr.list.replicant", "replicant"}};

// Puts the section's name before an error and passes a success through unchanged. The format's
// arguments are numbered: {0} is the error and {1} the prefix, so a failure reads "outputs:
// <error>".
template <class T>
base::Expected<T> step(const char* prefix, base::Expected<T> result) {
  if (!result) return base::Wrapf(std::move(result).error(), "{1}: {0}", prefix);
  return result;
}

}  // namespace

// Reads the supported values one at a time. An error that carries a status only leaves that name
// out of the result, while an error with status 0 ends the read and drops the values gathered so
// far.
base::Expected<std::map<std::string, std::string>> getSupportedOrgValues(Organization& org) {
  std::map<std::string, std::string> values;
  for (const char* name : kSupportedOrgValues) {
    auto got = org.OrgValueGet(name);
    if (got) {
      values[name] = got->Value;
    } else if (got.error().Status() == 0) {
      return std::move(got).error();
    }
  }
  return values;
}

// Without any of the three permissions the set is empty, and drRulesFromNamespaces then returns no
// rules and makes no request.
std::set<std::string> resolveAvailableNamespaces(Organization& org, const WhoAmIJsonResponse& who) {
  std::set<std::string> namespaces;
  for (const auto& [permission, ns] : kNamespacePermissions) {
    if (who.HasPermissionForOrg(org.GetOID(), permission)) namespaces.insert(ns);
  }
  return namespaces;
}

// Walks the permission table rather than the given set, so the order is fixed and a namespace
// outside the table is ignored. One failed listing, or one rule that does not decode, fails the
// whole read.
base::Expected<std::map<std::string, CoreDRRule>> drRulesFromNamespaces(
    Organization& org, const std::set<std::string>& namespaces) {
  std::map<std::string, CoreDRRule> rules;
  for (const auto& [permission, ns] : kNamespacePermissions) {
    if (namespaces.count(ns) == 0) continue;
    auto listed = org.DRRules({WithNamespace(ns)});
    if (!listed) return base::Wrapf(std::move(listed).error(), "DRRules {1}: {0}", ns);
    for (const auto& [name, d] : *listed) {
      CoreDRRule rule;
      if (auto r = UnMarshalToStruct(d, rule); !r) {
        return base::Wrapf(std::move(r).error(), "UnMarshalToStruct {1}: {0}", name);
      }
      // A name found in two namespaces keeps the later one: a "managed" rule replaces a "general"
      // rule of the same name.
      rules.insert_or_assign(name, std::move(rule));
    }
  }
  return rules;
}

base::Expected<std::map<std::string, std::vector<std::string>>> syncFetchResources(
    Organization& org) {
  TRY_ASSIGN(const ResourcesByCategory live, org.Resources());
  std::map<std::string, std::vector<std::string>> out;
  // Indexing by category also keeps a category that has no names, as an empty list.
  for (const auto& [category, names] : live) out[category].assign(names.begin(), names.end());
  return out;
}

// Rules whose names begin with "__" are the platform's own and stay out of documents.
base::Expected<std::map<std::string, CoreDRRule>> syncFetchDRRules(Organization& org,
                                                                   const WhoAmIJsonResponse& who) {
  using Rules = std::map<std::string, CoreDRRule>;
  // The alias Rules is needed because the comma between the map's template arguments would split
  // the macro's arguments.
  TRY_ASSIGN(Rules rules, drRulesFromNamespaces(org, resolveAvailableNamespaces(org, who)));
  std::map<std::string, CoreDRRule> out;
  for (auto& [name, rule] : rules) {
    if (name.starts_with("__")) continue;
    // The map's key already carries the name, so the rule does not repeat it.
    rule.Name.clear();
    out.emplace(name, std::move(rule));
  }
  return out;
}

base::Expected<std::map<std::string, OrgSyncFPRule>> syncFetchFPRules(Organization& org) {
  TRY_ASSIGN(const auto live, org.FPRules());
  std::map<std::string, OrgSyncFPRule> out;
  // Only the detection is taken over; the live rule's other fields stay out of the document.
  for (const auto& [name, rule] : live) out[name].Detection = rule.Detection;
  return out;
}

// An output deleted on failure is made and removed by the platform itself.
base::Expected<std::map<std::string, OutputConfig>> syncFetchOutputs(Organization& org) {
  TRY_ASSIGN(auto outputs, org.Outputs());
  std::erase_if(outputs, [](const auto& o) { return o.second.DeleteOnFailure; });
  return outputs;
}

base::Expected<std::map<std::string, OrgSyncIntegrityRule>> syncFetchIntegrity(Organization& org) {
  TRY_ASSIGN(const auto live, org.IntegrityRules());
  std::map<std::string, OrgSyncIntegrityRule> out;
  for (const auto& [name, rule] : live) {
    // The values follow the member order of OrgSyncIntegrityRule: patterns, tags, platforms. All
    // three members have the same type, so a swap would still compile.
    out[name] = OrgSyncIntegrityRule{rule.Patterns, rule.Filters.Tags, rule.Filters.Platforms};
  }
  return out;
}

base::Expected<std::map<std::string, OrgSyncArtifactRule>> syncFetchArtifacts(Organization& org) {
  TRY_ASSIGN(const auto live, org.ArtifactsRules());
  std::map<std::string, OrgSyncArtifactRule> out;
  for (const auto& [name, rule] : live) out[name] = OrgSyncArtifactRule{}.FromArtifactRule(rule);
  return out;
}

// Who made a rule and when it changed are the platform's records, not configuration, so both are
// blanked. The loops take each entry by value because live is const and the copy is what gets
// changed.
base::Expected<ExfilRulesType> syncFetchExfil(Organization& org) {
  TRY_ASSIGN(const ExfilRulesType live, org.ExfilRules());
  ExfilRulesType out;
  for (auto [name, rule] : live.Events) {
    rule.CreatedBy.clear();
    rule.LastUpdated = 0;
    out.Events.emplace(name, std::move(rule));
  }
  for (auto [name, rule] : live.Watches) {
    rule.CreatedBy.clear();
    rule.LastUpdated = 0;
    out.Watches.emplace(name, std::move(rule));
  }
  // Empty performance settings leave the member at its default.
  if (!live.Performance.empty()) out.Performance = live.Performance;
  return out;
}

// Documents key installation keys by description, not by ID. Two keys with the same description
// collapse into one, the later in the list replacing the earlier.
base::Expected<std::map<std::string, InstallationKey>> syncFetchInstallationKeys(
    Organization& org) {
  TRY_ASSIGN(const auto live, org.InstallationKeys());
  std::map<std::string, InstallationKey> out;
  for (InstallationKey key : live) {
    // These values belong to one issued key, so they are blanked before the entry enters the
    // document; Key and JsonKey in particular must not end up in a file.
    key.CreatedAt = 0;
    key.ID.clear();
    key.Key.clear();
    key.JsonKey.clear();
    // Copied out first because the same call below moves the whole key, and the map's key must not
    // refer into an object being moved.
    const std::string description = key.Description;
    out.insert_or_assign(description, std::move(key));
  }
  return out;
}

// Both lists must be read for either to be returned. Author and update time are blanked, as for
// the exfil rules.
base::Expected<OrgConfigYara> syncFetchYara(Organization& org) {
  TRY_ASSIGN(auto rules, org.YaraListRules());
  TRY_ASSIGN(auto sources, org.YaraListSources());
  for (auto& [name, rule] : rules) {
    rule.Author.clear();
    rule.LastUpdated = 0;
  }
  for (auto& [name, source] : sources) {
    source.Author.clear();
    source.LastUpdated = 0;
  }
  return OrgConfigYara{std::move(rules), std::move(sources)};
}

// Reads the chosen sections one after another. The first failure returns at once and the partly
// filled document is dropped. Sections not chosen stay empty, or absent in the case of Exfil and
// Yara.
base::Expected<OrgConfig> Organization::SyncFetch(const SyncOptions& options) {
  OrgConfig doc;
  if (options.SyncResources) {
    TRY_ASSIGN(doc.Resources, step("resources", syncFetchResources(*this)));
  }
  if (options.SyncExtensions) {
    TRY_ASSIGN(doc.Extensions, step("extensions", Extensions()));
  }
  if (options.SyncDRRules) {
    // The caller's identity is asked for only when these rules are wanted, as it decides which
    // namespaces are read.
    TRY_ASSIGN(const WhoAmIJsonResponse who, step("dr-rule", WhoAmI()));
    TRY_ASSIGN(doc.DRRules, step("dr-rule", syncFetchDRRules(*this, who)));
  }
  if (options.SyncFPRules) {
    TRY_ASSIGN(doc.FPRules, step("fp-rule", syncFetchFPRules(*this)));
  }
  if (options.SyncOutputs) {
    TRY_ASSIGN(doc.Outputs, step("outputs", syncFetchOutputs(*this)));
  }
  if (options.SyncIntegrity) {
    TRY_ASSIGN(doc.Integrity, step("integrity", syncFetchIntegrity(*this)));
  }
  if (options.SyncArtifacts) {
    TRY_ASSIGN(doc.Artifacts, step("artifact", syncFetchArtifacts(*this)));
  }
  if (options.SyncExfil) {
    TRY_ASSIGN(doc.Exfil, step("exfil", syncFetchExfil(*this)));
  }
  if (options.SyncOrgValues) {
    TRY_ASSIGN(doc.OrgValues, step("org-value", getSupportedOrgValues(*this)));
  }
  // This tests whether the map is present, not whether it enables a hive: an empty map still calls
  // syncFetchHive, which then starts no reads.
  if (options.SyncHives) {
    TRY_ASSIGN(doc.Hives, step("sync_hives", syncFetchHive(*this, *options.SyncHives)));
  }
  if (options.SyncInstallationKeys) {
    TRY_ASSIGN(doc.InstallationKeys, step("installation_keys", syncFetchInstallationKeys(*this)));
  }
  if (options.SyncYara) {
    TRY_ASSIGN(doc.Yara, step("yara", syncFetchYara(*this)));
  }
  // Must be a version that loadConfWithOptions accepts, 1 to 3; the default 0 would make the
  // fetched document unloadable.
  doc.Version = 3;
  return doc;
}

}  // namespace halvora
