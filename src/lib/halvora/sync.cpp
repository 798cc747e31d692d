/*
 * Maps configuration documents to and from their written form, compares them with the platform's
 * live rules, and merges and loads them. The field tables bind each document key to a member, and
 * the type records built from them come after. Loading runs from loadEffectiveConfig through
 * LoadWithIncludes to loadConfWithOptions, which gets one file's text from the options' loader,
 * decodes it and then checks its version. Merge and the conversions between rule types work on
 * copies and return new values, so their inputs stay as they were.
 */
#include "lib/halvora/sync.h"

#include <algorithm>
#include <set>

#include "base/value_text.h"
#include "base/yaml.h"
#include "lib/halvora/sync_include.h"

namespace halvora {
namespace {

// "include" names one document or a list of them; an empty text names none.
base::Expected<void> readIncludes(const base::YAMLNode& in, std::vector<std::string>& out,
                                  base::ReadContext&) {
  // Cleared first, so a null or empty "include" leaves no names from an earlier read.
  out.clear();
  if (in.IsNull()) return {};
  if (in.Type == base::YAMLNode::Kind::kScalar) {
    if (!in.Text.empty()) out.push_back(in.Text);
    return {};
  }
  // The whole list is checked before an item is taken, so a nested map or list is refused with out
  // still empty. An empty list passes the check and gives no includes.
  if (in.Type == base::YAMLNode::Kind::kSequence &&
      std::all_of(in.Items.begin(), in.Items.end(), [](const base::YAMLNode& n) {
        return n.Type == base::YAMLNode::Kind::kScalar || n.IsNull();
      })) {
    for (const base::YAMLNode& n : in.Items) out.push_back(n.Text);
    return {};
  }
  return base::Errorf("unknown include format: {}", base::ValueTypeName(base::YAMLToValue(in)));
}

}  // namespace
}  // namespace halvora

using halvora::OrgConfig;

// Empty data is left out for the YAML format only; the limit does not extend to JSON.
template <>
constexpr auto base::kFields<halvora::SyncHiveData> =
    base::Fields(base::Field("data", &halvora::SyncHiveData::Data).OmitEmpty(base::Format::kYAML),
                 base::Field("usr_mtd", &halvora::SyncHiveData::UsrMtd));

// The detection is stored under the key "data", not under its member's name.
template <>
constexpr auto base::kFields<halvora::OrgSyncFPRule> =
    base::Fields(base::Field("data", &halvora::OrgSyncFPRule::Detection));

template <>
constexpr auto base::kFields<halvora::OrgSyncIntegrityRule> =
    base::Fields(base::Field("patterns", &halvora::OrgSyncIntegrityRule::Patterns),
                 base::Field("tags", &halvora::OrgSyncIntegrityRule::Tags),
                 base::Field("platforms", &halvora::OrgSyncIntegrityRule::Platforms));

// The key is "days_retention" although the member is DaysRetentions; documents depend on the key,
// so only the member may be renamed freely.
template <>
constexpr auto base::kFields<halvora::OrgSyncArtifactRule> =
    base::Fields(base::Field("is_ignore_cert", &halvora::OrgSyncArtifactRule::IsIgnoreCert),
                 base::Field("is_delete_after", &halvora::OrgSyncArtifactRule::IsDeleteAfter),
                 base::Field("days_retention", &halvora::OrgSyncArtifactRule::DaysRetentions),
                 base::Field("patterns", &halvora::OrgSyncArtifactRule::Patterns),
                 base::Field("tags", &halvora::OrgSyncArtifactRule::Tags),
                 base::Field("platforms", &halvora::OrgSyncArtifactRule::Platforms));

template <>
constexpr auto base::kFields<halvora::OrgConfigYara> =
    base::Fields(base::Field("rules", &halvora::OrgConfigYara::Rules).OmitEmpty(),
                 base::Field("sources", &halvora::OrgConfigYara::Sources).OmitEmpty());

// Several keys differ from their members: "rules" is DRRules, "fps" is FPRules, "artifact" is
// Artifacts. "version" has no OmitEmpty, since loading refuses a document whose version is 0.
template <>
constexpr auto base::kFields<OrgConfig> = base::Fields(
    base::Field("version", &OrgConfig::Version),
    base::Field("include", &OrgConfig::Includes).ReadOnly().ReadYAMLWith(&halvora::readIncludes),
    base::Field("resources", &OrgConfig::Resources).OmitEmpty(),
    base::Field("extensions", &OrgConfig::Extensions).OmitEmpty(),
    base::Field("rules", &OrgConfig::DRRules).OmitEmpty(),
    base::Field("fps", &OrgConfig::FPRules).OmitEmpty(),
    base::Field("outputs", &OrgConfig::Outputs).OmitEmpty(),
    base::Field("integrity", &OrgConfig::Integrity).OmitEmpty(),
    base::Field("exfil", &OrgConfig::Exfil).OmitEmpty(),
    base::Field("artifact", &OrgConfig::Artifacts).OmitEmpty(),
    base::Field("org-value", &OrgConfig::OrgValues).OmitEmpty(),
    base::Field("hives", &OrgConfig::Hives).OmitEmpty(),
    base::Field("installation_keys", &OrgConfig::InstallationKeys).OmitEmpty(),
    base::Field("yara", &OrgConfig::Yara).OmitEmpty());

// IncludeLoader has no entry here, being a function: options built from their written form still
// need a loader set before a document can be loaded with them.
template <>
constexpr auto base::kFields<halvora::SyncOptions> =
    base::Fields(base::Field("is_force", &halvora::SyncOptions::IsForce),
                 base::Field("ignore_inaccessible", &halvora::SyncOptions::IsIgnoreInaccessible),
                 base::Field("is_dry_run", &halvora::SyncOptions::IsDryRun),
                 base::Field("tags", &halvora::SyncOptions::Tags),
                 base::Field("sync_dr", &halvora::SyncOptions::SyncDRRules),
                 base::Field("sync_outputs", &halvora::SyncOptions::SyncOutputs),
                 base::Field("sync_resources", &halvora::SyncOptions::SyncResources),
                 base::Field("sync_extensions", &halvora::SyncOptions::SyncExtensions),
                 base::Field("sync_integrity", &halvora::SyncOptions::SyncIntegrity),
                 base::Field("sync_fp", &halvora::SyncOptions::SyncFPRules),
                 base::Field("sync_exfil", &halvora::SyncOptions::SyncExfil),
                 base::Field("sync_artifacts", &halvora::SyncOptions::SyncArtifacts),
                 base::Field("sync_org_values", &halvora::SyncOptions::SyncOrgValues),
                 base::Field("sync_hives", &halvora::SyncOptions::SyncHives),
                 base::Field("sync_installation_keys", &halvora::SyncOptions::SyncInstallationKeys),
                 base::Field("sync_yara", &halvora::SyncOptions::SyncYara));

template <>
constexpr auto base::kFields<halvora::OrgSyncOperation> =
    base::Fields(base::Field("type", &halvora::OrgSyncOperation::ElementType),
                 base::Field("name", &halvora::OrgSyncOperation::ElementName),
                 base::Field("is_added", &halvora::OrgSyncOperation::IsAdded),
                 base::Field("is_removed", &halvora::OrgSyncOperation::IsRemoved));

// These stay below the kFields tables: C++ requires an explicit specialization to be declared
// before any use that would instantiate it.
const base::TypeInfo base::RecordType<OrgConfig>::kInfo = base::RecordTypeOf<OrgConfig>();
const base::TypeInfo base::RecordType<halvora::OrgSyncFPRule>::kInfo =
    base::RecordTypeOf<halvora::OrgSyncFPRule>();
const base::TypeInfo base::RecordType<halvora::OrgSyncIntegrityRule>::kInfo =
    base::RecordTypeOf<halvora::OrgSyncIntegrityRule>();
const base::TypeInfo base::RecordType<halvora::OrgSyncArtifactRule>::kInfo =
    base::RecordTypeOf<halvora::OrgSyncArtifactRule>();
const base::TypeInfo base::RecordType<halvora::OrgConfigYara>::kInfo =
    base::RecordTypeOf<halvora::OrgConfigYara>();
const base::TypeInfo base::RecordType<halvora::SyncHiveData>::kInfo =
    base::RecordTypeOf<halvora::SyncHiveData>();
const base::TypeInfo base::RecordType<halvora::SyncOptions>::kInfo =
    base::RecordTypeOf<halvora::SyncOptions>();
const base::TypeInfo base::RecordType<halvora::OrgSyncOperation>::kInfo =
    base::RecordTypeOf<halvora::OrgSyncOperation>();

namespace halvora {
namespace {

// Absent and empty lists both come out as an empty vector, so the difference is lost from here on.
std::vector<std::string> orEmpty(const Texts& t) { return t ? *t : std::vector<std::string>(); }

base::Value texts(const Texts& t) { return TextList(t, true); }

// Every entry of a, then every entry of b over it.
template <class Map>
Map unionOver(const Map& a, const Map& b) {
  // Entries are replaced whole, not joined field by field: {x:1, y:2} with {y:3, z:4} over it
  // gives {x:1, y:3, z:4}.
  Map out = a;
  for (const auto& [k, v] : b) out.insert_or_assign(k, v);
  return out;
}

}  // namespace

// Only the detection of the live rule counts, compared as JSON text; a change in its other fields
// does not make the two differ.
bool OrgSyncFPRule::DetectionEquals(const FPRule& live) const {
  return base::ToJSON(Detection) == base::ToJSON(live.Detection);
}

bool OrgSyncIntegrityRule::EqualsContent(const IntegrityRule& live) const {
  // Takes three loose lists because the two types keep them in different places: the live rule has
  // its tags and platforms under Filters. Writing both through one function keeps the shape of the
  // text the same.
  const auto content = [](const Texts& p, const Texts& t, const Texts& pl) {
    return base::WriteJSON(
        base::Object{{"patterns", texts(p)}, {"tags", texts(t)}, {"platforms", texts(pl)}});
  };
  return content(Patterns, Tags, Platforms) ==
         content(live.Patterns, live.Filters.Tags, live.Filters.Platforms);
}

// Any field of ArtifactRule not set here keeps its default.
ArtifactRule OrgSyncArtifactRule::ToArtifactRule() const {
  ArtifactRule r;
  r.IsIgnoreCert = IsIgnoreCert;
  r.IsDeleteAfter = IsDeleteAfter;
  r.DaysRetention = DaysRetentions;
  r.Patterns = orEmpty(Patterns);
  r.Filters.Tags = orEmpty(Tags);
  r.Filters.Platforms = orEmpty(Platforms);
  return r;
}

// Brings a live rule into the document's shape, both for EqualsContent and for fetching, where it
// is called on a default-made object.
OrgSyncArtifactRule OrgSyncArtifactRule::FromArtifactRule(const ArtifactRule& rule) const {
  OrgSyncArtifactRule r;
  r.IsIgnoreCert = rule.IsIgnoreCert;
  r.IsDeleteAfter = rule.IsDeleteAfter;
  r.DaysRetentions = rule.DaysRetention;
  r.Patterns = rule.Patterns;
  r.Tags = rule.Filters.Tags;
  r.Platforms = rule.Filters.Platforms;
  return r;
}

base::Expected<std::string> OrgSyncArtifactRule::ToJson() const {
  OrgSyncArtifactRule r = *this;
  // Filled in on the copy, so this rule keeps its absent lists. EqualsContent relies on this step:
  // an absent list in the document must match an empty one on the platform.
  for (Texts* t : {&r.Patterns, &r.Tags, &r.Platforms}) {
    if (!*t) t->emplace();
  }
  return base::ToJSON(r);
}

// A rule that cannot be written as JSON, on either side, counts as different, so false does not
// prove that the contents differ.
bool OrgSyncArtifactRule::EqualsContent(const ArtifactRule& live) const {
  auto mine = ToJson();
  auto theirs = FromArtifactRule(live).ToJson();
  return mine && theirs && *mine == *theirs;
}

std::string OrgSyncOperation::String() const {
  // IsAdded wins if both flags are set, and neither flag gives "=". An operation {"hives", "h/k",
  // false, true} reads "- hives h/k".
  const char* sign = IsAdded ? "+" : IsRemoved ? "-" : "=";
  return std::string(sign) + " " + ElementType + " " + ElementName;
}

OrgConfig OrgConfig::Merge(const OrgConfig& other) const {
  OrgConfig out = *this;

  // Names are looked up in this document's own list, not in the growing merged one. With [a] here
  // and [a, b] in other the result is [a, b]; a name that other itself lists twice is added twice.
  // A category found only in other is created even if its list is empty.
  for (const auto& [category, names] : other.Resources) {
    const auto mine = Resources.find(category);
    std::vector<std::string>& merged = out.Resources[category];
    for (const std::string& name : names) {
      if (mine == Resources.end() ||
          std::find(mine->second.begin(), mine->second.end(), name) == mine->second.end()) {
        merged.push_back(name);
      }
    }
  }

  // Rebuilt from nothing, so repeats within one document go too, and the first appearance sets the
  // order: [a, b, a] and [b, c] give [a, b, c].
  std::set<std::string> seen;
  out.Extensions.clear();
  for (const auto* list : {&Extensions, &other.Extensions}) {
    for (const std::string& e : *list) {
      if (seen.insert(e).second) out.Extensions.push_back(e);
    }
  }

  // These sections are keyed by name, so an element of other replaces the one of the same name
  // entirely.
  out.DRRules = unionOver(DRRules, other.DRRules);
  out.FPRules = unionOver(FPRules, other.FPRules);
  out.Outputs = unionOver(Outputs, other.Outputs);
  out.Integrity = unionOver(Integrity, other.Integrity);
  out.Artifacts = unionOver(Artifacts, other.Artifacts);
  out.OrgValues = unionOver(OrgValues, other.OrgValues);
  out.InstallationKeys = unionOver(InstallationKeys, other.InstallationKeys);

  // With the section absent on both sides it stays absent, which is not the same as present and
  // empty.
  if (Exfil || other.Exfil) {
    const ExfilRulesType a = Exfil.value_or(ExfilRulesType{});
    const ExfilRulesType b = other.Exfil.value_or(ExfilRulesType{});
    ExfilRulesType merged;
    // Performance is joined by its top-level keys, other's value last: {x:1} and {x:2, y:3} give
    // {x:2, y:3}. If both are null it keeps its default instead of becoming an empty dictionary.
    if (!a.Performance.IsNull() || !b.Performance.IsNull()) {
      merged.Performance = Dict::Empty();
      for (const Dict* d : {&a.Performance, &b.Performance}) {
        for (const auto& m : *d) merged.Performance[m.key()] = m.value();
      }
    }
    merged.Events = unionOver(a.Events, b.Events);
    merged.Watches = unionOver(a.Watches, b.Watches);
    out.Exfil = std::move(merged);
  }

  // Merged record by record, one level deeper than the other maps. The hive's entry is created
  // only inside the inner loop, which is why a hive without records leaves no trace.
  out.Hives.clear();
  for (const auto* hives : {&Hives, &other.Hives}) {
    for (const auto& [hive, records] : *hives) {
      for (const auto& [key, record] : records) out.Hives[hive].insert_or_assign(key, record);
    }
  }

  // Rules and sources are joined separately, so a rule and a source may share a name.
  if (Yara || other.Yara) {
    const OrgConfigYara a = Yara.value_or(OrgConfigYara{});
    const OrgConfigYara b = other.Yara.value_or(OrgConfigYara{});
    out.Yara = OrgConfigYara{unionOver(a.Rules, b.Rules), unionOver(a.Sources, b.Sources)};
  }
  return out;
}

base::Expected<OrgConfig> loadConfWithOptions(const std::string& parent,
                                              const std::string& configFile,
                                              const SyncOptions& options) {
  // Checked up front because calling an empty std::function throws instead of returning an error.
  if (!options.IncludeLoader) return base::Error("no include loader provided");
  TRY_ASSIGN(const std::string content, options.IncludeLoader(parent, configFile));
  OrgConfig doc;
  TRY(base::FromYAML(content, doc));
  // The default version is 0, so a document that states none is refused here, as is a negative
  // one.
  if (doc.Version <= 0) {
    return base::Errorf("invalid version found ({}): {}", configFile, doc.Version);
  }
  // Version 3 is what SyncFetch writes; raising that number needs this limit raised with it.
  if (doc.Version > 3)
    return base::Errorf("version not supported ({}): {}", configFile, doc.Version);
  return doc;
}

// The lambda holds options by reference, so it must not be kept beyond this call. Each file, the
// root and includes alike, passes the same version check.
base::Expected<OrgConfig> loadEffectiveConfig(const std::string& parent,
                                              const std::string& configFile,
                                              const SyncOptions& options) {
  return LoadWithIncludes<OrgConfig>(
      [&options](const std::string& p, const std::string& f) {
        return loadConfWithOptions(p, f, options);
      },
      parent, configFile);
}

}  // namespace halvora
