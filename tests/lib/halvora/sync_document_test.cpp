// The configuration document: its forms, its loading with includes, and the merge.
#include "lib/halvora/sync.h"

#include <gtest/gtest.h>

#include <map>
#include <utility>

#include "base/yaml.h"
#include "lib/halvora/sync_include.h"

namespace halvora {
namespace {

// Files by the path the loader resolves (parent, path) to; every request is logged.
struct Files {
  // Tests change entries between loads; the loader reads the map anew on each request.
  std::map<std::string, std::string> Content;
  // The pairs as the loader was asked, before resolving, so a test can check both the order and
  // the parent passed on.
  std::vector<std::pair<std::string, std::string>> Requests;

  SyncOptions Options() {
    SyncOptions o;
    // Captures this, so the Files object must outlive the options made from it.
    o.IncludeLoader = [this](const std::string& parent,
                             const std::string& path) -> base::Expected<std::string> {
      Requests.emplace_back(parent, path);
      // A path is taken relative to the file that includes it: "../b.yaml" under "conf/sub/a.yaml"
      // gives "conf/b.yaml".
      const std::string resolved = IncludeParent(parent, path);
      const auto it = Content.find(resolved);
      if (it == Content.end()) return base::Errorf("no file {}", resolved);
      return it->second;
    };
    return o;
  }
};

TEST(SyncDocument, VersionsAndIncludeForms) {
  Files files;
  files.Content = {
      {"v0", "version: 0\n"},
      {"vneg", "version: -2\n"},
      {"vnone", "rules: {}\n"},
      {"v4", "version: 4\n"},
      {"one", "version: 1\ninclude: a.yaml\n"},
      {"list", "version: 2\ninclude: [a.yaml]\n"},
      {"map", "version: 3\ninclude: {a: b}\n"},
      {"a.yaml", "version: 3\norg-value: {vt: k}\n"},
  };
  const SyncOptions opt = files.Options();
  // A missing version reads as 0 and is refused like a written one; 3 is the highest accepted.
  const std::pair<const char*, const char*> refused[] = {
      {"v0", "invalid version found (v0): 0"},
      {"vneg", "invalid version found (vneg): -2"},
      {"vnone", "invalid version found (vnone): 0"},
      {"v4", "version not supported (v4): 4"},
      {"map", "unknown include format: map[string]interface {}"},
  };
  for (const auto& [file, error] : refused) {
    auto doc = loadEffectiveConfig("", file, opt);
    ASSERT_FALSE(doc) << file;
    EXPECT_EQ(doc.error().Text(), error);
  }
  auto one = loadEffectiveConfig("", "one", opt);
  auto list = loadEffectiveConfig("", "list", opt);
  ASSERT_TRUE(one) << one.error().Text();
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_EQ(one->OrgValues, (std::map<std::string, std::string>{{"vt", "k"}}));
  // A single string means the same as a list of one.
  EXPECT_EQ(list->OrgValues, one->OrgValues);
  EXPECT_EQ(one->Version, 1) << "the root's version stands";
  EXPECT_EQ(one->Includes, std::vector<std::string>{"a.yaml"});
}

TEST(SyncDocument, IncludesOverrideTheirIncluderDepthFirst) {
  // Indented to sit directly under "rules:". Each file defines the same rule r with its own value,
  // so the value left after loading names the file that won.
  const auto rule = [](const char* value) {
    return std::string("  r:\n    detect: {v: ") + value + "}\n    respond: []\n";
  };
  Files files;
  files.Content = {
      {"conf/org.yaml", "version: 3\ninclude: [sub/a.yaml, sub/c.yaml]\nrules:\n" + rule("root") +
                            "  root-only:\n    detect: {}\n    respond: []\n"},
      {"conf/sub/a.yaml", "version: 1\ninclude: ../b.yaml\nrules:\n" + rule("a")},
      {"conf/b.yaml", "version: 1\nrules:\n" + rule("b")},
      {"conf/sub/c.yaml", "version: 2\nfps: {f: {data: {x: 1}}}\n"},
  };
  auto doc = loadEffectiveConfig("", "conf/org.yaml", files.Options());
  ASSERT_TRUE(doc) << doc.error().Text();
  // The include inside a.yaml is followed before the root's second one, and its parent is the
  // resolved path, not the path as written.
  EXPECT_EQ(files.Requests,
            (std::vector<std::pair<std::string, std::string>>{{"", "conf/org.yaml"},
                                                              {"conf/org.yaml", "sub/a.yaml"},
                                                              {"conf/sub/a.yaml", "../b.yaml"},
                                                              {"conf/org.yaml", "sub/c.yaml"}}));
  // Root is overridden by a, and a by its own include b.
  EXPECT_EQ(base::ToJSON(doc->DRRules.at("r").Detect), R"({"v":"b"})");
  EXPECT_EQ(doc->DRRules.count("root-only"), 1u);
  EXPECT_EQ(doc->FPRules.count("f"), 1u);
  // Only the root's own list, as written: neither resolved nor joined by the nested "../b.yaml".
  EXPECT_EQ(doc->Includes, (std::vector<std::string>{"sub/a.yaml", "sub/c.yaml"}));

  // A later include overrides an earlier one.
  files.Content["conf/sub/c.yaml"] = "version: 2\nrules:\n" + rule("c");
  doc = loadEffectiveConfig("", "conf/org.yaml", files.Options());
  ASSERT_TRUE(doc);
  EXPECT_EQ(base::ToJSON(doc->DRRules.at("r").Detect), R"({"v":"c"})");

  // Resolves to "conf/sub/a.yaml", which includes this file again, so loading must stop with an
  // error rather than recurse for ever.
  files.Content["conf/b.yaml"] = "version: 1\ninclude: sub/a.yaml\n";
  doc = loadEffectiveConfig("", "conf/org.yaml", files.Options());
  ASSERT_FALSE(doc) << "a cycle is refused";
}

TEST(SyncDocument, MergeBySection) {
  OrgConfig a, b;
  a.Version = 2;
  a.Resources = {{"A", {"x"}}};
  // The repeated "y" must survive the merge: lists are not reduced to distinct entries here,
  // unlike the extensions below.
  b.Resources = {{"A", {"x", "y", "y"}}, {"B", {"z"}}};
  a.Extensions = {"e1", "e2"};
  b.Extensions = {"e2", "e3"};
  a.OrgValues = {{"vt", "1"}, {"otx", "2"}};
  b.OrgValues = {{"vt", "3"}};
  a.Hives["secret"]["k"] = SyncHiveData{};
  // Indexing alone creates the entry, leaving a hive with no records.
  a.Hives["empty"];
  a.Yara.emplace();
  a.Yara->Sources["s"].Content = "rule x {}";

  const OrgConfig m = a.Merge(b);
  EXPECT_EQ(m.Version, 2);
  EXPECT_EQ(m.Resources, (std::map<std::string, std::vector<std::string>>{{"A", {"x", "y", "y"}},
                                                                          {"B", {"z"}}}));
  // A union in order of first appearance: e2 is in both and is listed once.
  EXPECT_EQ(m.Extensions, (std::vector<std::string>{"e1", "e2", "e3"}));
  // Merged key by key: the argument's "vt" wins, and "otx", which only the receiver has, stays.
  EXPECT_EQ(m.OrgValues, (std::map<std::string, std::string>{{"vt", "3"}, {"otx", "2"}}));
  EXPECT_EQ(m.Hives.count("secret"), 1u);
  EXPECT_EQ(m.Hives.count("empty"), 0u) << "a hive without records goes";
  // A section set on one side only is carried over, while Exfil, set on neither, stays unset.
  ASSERT_TRUE(m.Yara);
  EXPECT_EQ(m.Yara->Sources.at("s").Content, "rule x {}");
  EXPECT_FALSE(m.Exfil);
  EXPECT_TRUE(a.Hives.count("empty")) << "the inputs are left as they were";
}

TEST(SyncDocument, WrittenForm) {
  OrgConfig doc;
  doc.Version = 3;
  doc.Includes = {"x.yaml"};
  // Set but empty, which is written as "{}"; sections never set are left out, and so are the
  // includes.
  doc.Exfil.emplace();
  EXPECT_EQ(base::ToJSON(doc), R"({"version":3,"exfil":{}})");
  EXPECT_EQ(base::ToYAML(OrgConfig{.Version = 3}), "version: 3\n");

  // The third field gives "+" and the fourth "-"; neither gives "=", and with both set "+" wins.
  const std::pair<OrgSyncOperation, const char*> lines[] = {
      {{"output", "o", true, false}, "+ output o"},
      {{"dr-rule", "r", false, true}, "- dr-rule r"},
      {{"extension", "e", false, false}, "= extension e"},
      {{"hives", "secret/k", true, true}, "+ hives secret/k"},
  };
  for (const auto& [op, line] : lines) EXPECT_EQ(op.String(), line);
}

// What a document holds must come back from its YAML as it was, secrets and numbers included.
TEST(SyncDocument, YAMLRoundTripKeepsTypesAndText) {
  OrgConfig doc;
  doc.Version = 3;
  SyncHiveData secret;
  // Strings that plain YAML would read as something else: "007" as a number, "true" as a boolean,
  // "null" as nothing. The secret has an indented line and two trailing newlines that must
  // survive, and the big number is 2^53 + 1, which a double cannot hold.
  secret.Data =
      *UnmarshalCleanJSON(
           R"({"secret":"line one\n  indented: yes\n\n","code":"007","big":9007199254740993,)"
           R"("t":"true","n":"null","e":""})")
           .value();
  secret.UsrMtd.Enabled = true;
  secret.UsrMtd.Tags = std::vector<std::string>{"a"};
  doc.Hives["secret"]["s1"] = secret;
  // A numeric-looking value and an empty one must both come back as strings.
  doc.OrgValues = {{"vt", "30"}, {"otx", ""}};
  OutputConfig out;
  out.Module = "syslog";
  out.Type = "event";
  out.TLS = true;
  doc.Outputs["o"] = out;
  InstallationKey key;
  key.Description = "d";
  key.Tags = {"x"};
  doc.InstallationKeys["d"] = key;
  doc.Integrity["i"].Patterns = std::vector<std::string>{"/etc/*"};

  const std::string yaml = base::ToYAML(doc);
  EXPECT_EQ(yaml.find("---"), std::string::npos);
  OrgConfig back;
  ASSERT_TRUE(base::FromYAML(yaml, back)) << yaml;
  // Comparing as JSON shows a changed type as well as changed text, since "30" and 30 are written
  // differently.
  EXPECT_EQ(base::ToJSON(back), base::ToJSON(doc)) << yaml;
}

TEST(SyncDocument, ElementComparisons) {
  OrgSyncIntegrityRule doc;
  doc.Patterns = std::vector<std::string>{"p"};
  IntegrityRule live;
  live.Patterns = std::vector<std::string>{"p"};
  // Tags that are present but empty count as equal to tags the document never set, and the creator
  // is not compared.
  live.Filters.Tags = std::vector<std::string>{};
  live.CreatedBy = "someone";
  EXPECT_TRUE(doc.EqualsContent(live));

  OrgSyncFPRule absent;
  FPRule empty;
  empty.Detection = Dict::Empty();
  // A detection that is missing differs from one that is present and empty, unlike the tags above.
  EXPECT_FALSE(absent.DetectionEquals(empty));

  ArtifactRule rule;
  rule.By = "u";
  rule.Updated = 5;
  rule.DaysRetention = 7;
  rule.Filters.Tags = {"t"};
  // The conversion leaves out who changed the rule and when, so the way back yields an empty By
  // and an Updated of 0, while the comparison with the source still holds.
  const OrgSyncArtifactRule art = OrgSyncArtifactRule{}.FromArtifactRule(rule);
  EXPECT_TRUE(art.EqualsContent(rule));
  const ArtifactRule sent = art.ToArtifactRule();
  EXPECT_EQ(sent.By, "");
  EXPECT_EQ(sent.Updated, 0u);
  HiveData record;
  record.UsrMtd.UIActions = {UIAction{"open", "https://x"}};
  EXPECT_EQ(AsSyncData(record).UsrMtd.UIActions.size(), 1u) << "offered whole to callers";

  // Here default values are written out in full, empty lists included.
  EXPECT_EQ(*OrgSyncArtifactRule{}.ToJson(),
            R"({"is_ignore_cert":false,"is_delete_after":false,"days_retention":0,)"
            R"("patterns":[],"tags":[],"platforms":[]})");
}

}  // namespace
}  // namespace halvora
