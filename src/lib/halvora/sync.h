// The organization's configuration as one document: its sections (resource subscriptions,
// extensions, rules, outputs, service rule sets, organization values, hive records,
// installation keys), the options of fetching and pushing it, and the operation lines a push
// reports. Documents are plain values: merging and loading make new ones.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/expected.h"
#include "base/fields.h"
#include "lib/halvora/artifacts.h"
#include "lib/halvora/dict.h"
#include "lib/halvora/dr_rule.h"
#include "lib/halvora/exfil.h"
#include "lib/halvora/fp_rule.h"
#include "lib/halvora/hive.h"
#include "lib/halvora/installation_keys.h"
#include "lib/halvora/integrity.h"
#include "lib/halvora/output.h"
#include "lib/halvora/yara.h"

namespace halvora {

using Texts = std::optional<std::vector<std::string>>;

// One hive record as a document holds it; the platform's system metadata stays out.
struct SyncHiveData {
  Dict Data;
  halvora::UsrMtd UsrMtd;

  // This record is the document's, other the platform's: their data alike once this one's has
  // taken the YAML reader's forms (absent and empty alike), and the same user metadata.
  base::Expected<bool> Equals(const SyncHiveData& other) const;
};
using SyncHiveConfigData = std::map<std::string, SyncHiveData>;

// A platform record as a document would hold it, its user metadata whole.
SyncHiveData AsSyncData(const HiveData& record);
SyncHiveConfigData AsSyncConfigData(const HiveConfigData& records);

struct OrgSyncFPRule {
  Dict Detection;

  // An absent content differs from an empty one.
  bool DetectionEquals(const FPRule& live) const;
};

struct OrgSyncIntegrityRule {
  Texts Patterns;
  Texts Tags;
  Texts Platforms;

  // Patterns, tags and platforms, an absent list as an empty one.
  bool EqualsContent(const IntegrityRule& live) const;
};

struct OrgSyncArtifactRule {
  bool IsIgnoreCert = false;
  bool IsDeleteAfter = false;
  uint64_t DaysRetentions = 0;
  Texts Patterns;
  Texts Tags;
  Texts Platforms;

  ArtifactRule ToArtifactRule() const;
  // A new record made from the platform's rule; this one plays no part.
  OrgSyncArtifactRule FromArtifactRule(const ArtifactRule& rule) const;
  // Absent lists written as empty ones.
  base::Expected<std::string> ToJson() const;
  bool EqualsContent(const ArtifactRule& live) const;
};

struct OrgConfigYara {
  std::map<std::string, YaraRule> Rules;
  std::map<std::string, YaraSource> Sources;
};

struct OrgConfig {
  int64_t Version = 0;
  std::vector<std::string> Includes;  // read, never written
  std::map<std::string, std::vector<std::string>> Resources;
  std::vector<std::string> Extensions;
  std::map<std::string, CoreDRRule> DRRules;
  std::map<std::string, OrgSyncFPRule> FPRules;
  std::map<std::string, OutputConfig> Outputs;
  std::map<std::string, OrgSyncIntegrityRule> Integrity;
  std::optional<ExfilRulesType> Exfil;
  std::map<std::string, OrgSyncArtifactRule> Artifacts;
  std::map<std::string, std::string> OrgValues;
  std::map<std::string, SyncHiveConfigData> Hives;
  std::map<std::string, halvora::InstallationKey> InstallationKeys;
  std::optional<OrgConfigYara> Yara;

  // This document with other merged in, section by section, other winning per element. The
  // version and the includes stay this document's; a hive left without records goes.
  OrgConfig Merge(const OrgConfig& other) const;
};

// Gives the content of a document: the root with an empty parent, each include with the path
// of the document that names it.
using IncludeLoader =
    std::function<base::Expected<std::string>(const std::string& parent, const std::string& path)>;

struct SyncOptions {
  bool IsForce = false;
  bool IsIgnoreInaccessible = false;  // carried, never consulted
  bool IsDryRun = false;
  std::vector<std::string> Tags;  // with IsForce, hive records are removed only with these tags
  bool SyncDRRules = false;
  bool SyncOutputs = false;
  bool SyncResources = false;
  bool SyncExtensions = false;
  bool SyncIntegrity = false;
  bool SyncFPRules = false;
  bool SyncExfil = false;
  bool SyncArtifacts = false;
  bool SyncOrgValues = false;
  std::optional<std::map<std::string, bool>> SyncHives;
  bool SyncInstallationKeys = false;
  bool SyncYara = false;
  halvora::IncludeLoader IncludeLoader;
};

struct OrgSyncOperation {
  std::string ElementType;
  std::string ElementName;
  bool IsAdded = false;
  bool IsRemoved = false;

  // "+ output name", "- dr-rule name" or "= extension name".
  std::string String() const;
};

// What a push did: every operation made (or, in a dry run, found) before it ended, and the
// error of the step that ended it, if one did.
struct SyncPushResult {
  std::vector<OrgSyncOperation> Operations;
  std::optional<base::Error> Error;
};

// Loads configFile through the options' loader with its includes merged in, an include
// overriding the document that names it; cycles and deep nesting are refused.
base::Expected<OrgConfig> loadEffectiveConfig(const std::string& parent,
                                              const std::string& configFile,
                                              const SyncOptions& options);
// One file without its includes; versions 1 to 3 are accepted.
base::Expected<OrgConfig> loadConfWithOptions(const std::string& parent,
                                              const std::string& configFile,
                                              const SyncOptions& options);

}  // namespace halvora

template <>
struct base::RecordType<halvora::OrgConfig> {
  static const base::TypeInfo kInfo;
};
template <>
struct base::RecordType<halvora::OrgSyncFPRule> {
  static const base::TypeInfo kInfo;
};
template <>
struct base::RecordType<halvora::OrgSyncIntegrityRule> {
  static const base::TypeInfo kInfo;
};
template <>
struct base::RecordType<halvora::OrgSyncArtifactRule> {
  static const base::TypeInfo kInfo;
};
template <>
struct base::RecordType<halvora::OrgConfigYara> {
  static const base::TypeInfo kInfo;
};
template <>
struct base::RecordType<halvora::SyncHiveData> {
  static const base::TypeInfo kInfo;
};
template <>
struct base::RecordType<halvora::SyncOptions> {
  static const base::TypeInfo kInfo;
};
template <>
struct base::RecordType<halvora::OrgSyncOperation> {
  static const base::TypeInfo kInfo;
};
