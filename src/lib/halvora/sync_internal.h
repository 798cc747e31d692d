// The steps of the configuration fetch and push, for the files that build them and their
// tests: each reads or pushes one section of the document through the organization handle.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/expected.h"
#include "lib/halvora/client.h"
#include "lib/halvora/org_info.h"
#include "lib/halvora/organization.h"
#include "lib/halvora/resource.h"
#include "lib/halvora/sync.h"
#include "lib/halvora/sync_section.h"

namespace halvora {

// The organization values that the sync handles, in this order.
inline constexpr const char* kSupportedOrgValues[] = {
    "vt",       "otx",           "domain", "shodan",          "pagerduty", "twilio",
    "socprime", "alphamountain", "pangea", "hybrid_analysis", "echotrail", "greynoise"};

// ---- fetch (sync_fetch.cpp)
// Each supported value the platform gives. A value it refuses with an HTTP status is left out;
// a transport failure or a timeout fails, so that an outage never reads as empty values.
base::Expected<std::map<std::string, std::string>> getSupportedOrgValues(Organization& org);
// The rule namespaces the caller may list.
std::set<std::string> resolveAvailableNamespaces(Organization& org, const WhoAmIJsonResponse& who);
// One map over the namespaces; they are read in a fixed order, so that of two rules of one name
// the one of the later namespace stands, on every run.
base::Expected<std::map<std::string, CoreDRRule>> drRulesFromNamespaces(
    Organization& org, const std::set<std::string>& namespaces);

base::Expected<std::map<std::string, std::vector<std::string>>> syncFetchResources(
    Organization& org);
base::Expected<std::map<std::string, CoreDRRule>> syncFetchDRRules(Organization& org,
                                                                   const WhoAmIJsonResponse& who);
base::Expected<std::map<std::string, OrgSyncFPRule>> syncFetchFPRules(Organization& org);
base::Expected<std::map<std::string, OutputConfig>> syncFetchOutputs(Organization& org);
base::Expected<std::map<std::string, OrgSyncIntegrityRule>> syncFetchIntegrity(Organization& org);
base::Expected<std::map<std::string, OrgSyncArtifactRule>> syncFetchArtifacts(Organization& org);
base::Expected<ExfilRulesType> syncFetchExfil(Organization& org);
base::Expected<std::map<std::string, InstallationKey>> syncFetchInstallationKeys(Organization& org);
base::Expected<OrgConfigYara> syncFetchYara(Organization& org);

// ---- push (sync_push.cpp, sync_sections.cpp): each section appends its operations, also
// those made before it failed.
base::Expected<void> syncResources(Organization& org,
                                   const std::map<std::string, std::vector<std::string>>& doc,
                                   const SyncOptions& o, SyncOps& ops);
base::Expected<void> syncExtensions(Organization& org, const std::vector<std::string>& doc,
                                    const SyncOptions& o, SyncOps& ops);
base::Expected<void> syncOrgValues(Organization& org, const std::map<std::string, std::string>& doc,
                                   const SyncOptions& o, SyncOps& ops);
base::Expected<void> syncDRRules(Organization& org, const WhoAmIJsonResponse& who,
                                 const std::map<std::string, CoreDRRule>& doc, const SyncOptions& o,
                                 SyncOps& ops);
base::Expected<void> syncFPRules(Organization& org, const std::map<std::string, OrgSyncFPRule>& doc,
                                 const SyncOptions& o, SyncOps& ops);
base::Expected<void> syncOutputs(Organization& org, const std::map<std::string, OutputConfig>& doc,
                                 const SyncOptions& o, SyncOps& ops);
base::Expected<void> syncIntegrity(Organization& org,
                                   const std::map<std::string, OrgSyncIntegrityRule>& doc,
                                   const SyncOptions& o, SyncOps& ops);
base::Expected<void> syncArtifacts(Organization& org,
                                   const std::map<std::string, OrgSyncArtifactRule>& doc,
                                   const SyncOptions& o, SyncOps& ops);
base::Expected<void> syncExfil(Organization& org, const std::optional<ExfilRulesType>& doc,
                               const SyncOptions& o, SyncOps& ops);
base::Expected<void> syncInstallationKeys(Organization& org,
                                          const std::map<std::string, InstallationKey>& doc,
                                          const SyncOptions& o, SyncOps& ops);
base::Expected<void> syncYara(Organization& org, const std::optional<OrgConfigYara>& doc,
                              const SyncOptions& o, SyncOps& ops);

// ---- hives (sync_hive.cpp)
base::Expected<SyncHiveConfigData> fetchHiveConfigData(Organization& org, const HiveArgs& args);
// Reads every enabled hive at once; the first failure is returned without waiting for the
// other reads, which the handle joins before its client goes.
base::Expected<std::map<std::string, SyncHiveConfigData>> syncFetchHive(
    Organization& org, const std::map<std::string, bool>& hives);
// Pushes the given hives that the options enable; with IsForce, removes their other records,
// only those tagged exactly as the options' tags when there are any.
base::Expected<void> syncHive(Organization& org,
                              const std::map<std::string, SyncHiveConfigData>& hives,
                              const SyncOptions& o, SyncOps& ops);
base::Expected<void> addHiveConfigData(Organization& org, const HiveArgs& args,
                                       const SyncHiveData& record);
base::Expected<void> updateHiveConfigData(Organization& org, const HiveArgs& args,
                                          const SyncHiveData& record);
base::Expected<void> removeHiveConfigData(Organization& org, const HiveArgs& args);

}  // namespace halvora
