// Fetching an organization's configuration from a stateful platform over TLS.
#include <gtest/gtest.h>

#include "base/yaml.h"
#include "lib/halvora/sync_internal.h"
#include "lib/halvora/sync_test_util.h"

namespace halvora {
namespace {

using testing::ConfigStandIn;

using testing::Connect;
constexpr const char* kOID = testing::kSyncOID;

// "secret" is seeded below and "lookup" is not, so a fetch with these options also shows how a
// hive without records comes out.
SyncOptions everything() { return testing::Everything({{"secret", true}, {"lookup", true}}); }
// The parse result is dereferenced unchecked, so the text handed in must be valid JSON.
base::Value json(std::string_view text) { return *base::ParseJSON(text); }

// An organization as the platform holds it, in the platform's shapes.
void seed(ConfigStandIn& platform) {
  platform.With([](ConfigStandIn::State& s) {
    s.Resources["api"] = {"vt"};
    s.Extensions = {"ext-a"};
    // The name and namespace repeat the two map keys. The document is expected to come back with
    // an empty Name, because its own map key already carries it.
    s.Rules["general"]["r1"] =
        json(R"({"name":"r1","namespace":"general","detect":{"op":"is"},"respond":[],)"
             R"("is_enabled":true,"author":"x"})")
            .as_object();
    // A rule whose name starts with two underscores must not reach the document.
    s.Rules["general"]["__internal"] =
        json(R"({"name":"__internal","detect":{},"respond":[]})").as_object();
    s.Rules["managed"]["m1"] =
        json(R"({"name":"m1","namespace":"managed","detect":{},"respond":[]})").as_object();
    s.FPs["f1"] = json(R"({"oid":"x","name":"f1","data":{"k":1}})").as_object();
    // The platform holds keys by iid, the document by their description. The tags are one
    // comma-separated string that the fetch has to split and trim: "a, b" becomes ["a","b"].
    s.Keys["iid-9"] =
        json(R"({"iid":"iid-9","desc":"laptops","key":"K","json_key":"J","tags":"a, b",)"
             R"("created":"2024-01-02 03:04:05","use_public_root_ca":false})")
            .as_object();
    // Flags of an output are held as text, so "true" has to arrive in the document as a boolean.
    s.Outputs["o1"] =
        json(R"({"name":"o1","module":"s3","type":"event","is_tls":"true"})").as_object();
    s.Outputs["tmp"] = json(R"({"name":"tmp","module":"s3","type":"event",)"
                            R"("is_delete_on_failure":"true"})")
                           .as_object();
    s.OrgValues["vt"] = "vt-key";
    // The "by" and "updated" entries and the empty "watch" must all be gone from the fetched
    // document, while "perf" passes through as it is.
    s.Services["exfil"] =
        json(R"({"perf":{"x":1},"list":{"e1":{"events":["NEW_PROCESS"],"filters":)"
             R"({"tags":[],"platforms":["windows"]},"by":"u","updated":5}},"watch":{}})")
            .as_object();
    s.Services["yara"] =
        json(R"({"rules":{"y1":{"sources":["s1"],"filters":{"tags":["t"],"platforms":[]},)"
             R"("by":"u","updated":4}},"sources":{"s1":{"source":"<literal rules>",)"
             R"("content":"rule a { condition: true }\n","by":"u","updated":3}}})")
            .as_object();
    // 9007199254740993 is 2^53+1, which a double cannot hold: read through one, it would come back
    // as 9007199254740992. The label list and "sys_mtd" are there to be dropped.
    s.Hives["secret"]["s"] =
        json(R"({"data":{"secret":"two\nlines\n","n":9007199254740993},"usr_mtd":)"
             R"({"enabled":true,"expiry":0,"tags":["t"],"comment":"c","ui_actions":)"
             R"([{"label":"l","location":"x"}]},"sys_mtd":{"etag":"e"}})")
            .as_object();
  });
}

// With no section switched on, the version alone makes up the document, and it is produced without
// a single call.
TEST(SyncFetch, NothingAskedNothingSent) {
  ConfigStandIn platform(kOID);
  auto org = Connect(platform);
  auto doc = org->SyncFetch(SyncOptions{});
  ASSERT_TRUE(doc) << doc.error().Text();
  EXPECT_EQ(base::ToJSON(*doc), R"({"version":3})");
  EXPECT_TRUE(platform.Calls().empty());

  SyncOptions hivesOnly;
  // An engaged but empty map switches the hive section on without naming a hive, which is a
  // different state from leaving the optional unset.
  hivesOnly.SyncHives.emplace();
  doc = org->SyncFetch(hivesOnly);
  ASSERT_TRUE(doc) << doc.error().Text();
  ASSERT_EQ(platform.Calls().size(), 1u) << "the organization is read, no hive";
  EXPECT_EQ(platform.Calls()[0].Text(), std::string("GET orgs/") + kOID);
}

TEST(SyncFetch, TheDocumentHoldsOnlyWhatAPushAccepts) {
  ConfigStandIn platform(kOID);
  seed(platform);
  auto org = Connect(platform);
  auto doc = org->SyncFetch(everything());
  ASSERT_TRUE(doc) << doc.error().Text();

  EXPECT_EQ(doc->DRRules.count("__internal"), 0u);
  ASSERT_EQ(doc->DRRules.count("r1"), 1u);
  EXPECT_EQ(doc->DRRules.at("r1").Name, "");
  // Rules of both namespaces share one map in the document, so a rule outside "general" has to
  // keep its namespace as a field.
  EXPECT_EQ(doc->DRRules.at("m1").Namespace, "managed");
  EXPECT_EQ(doc->Outputs.count("tmp"), 0u);
  EXPECT_EQ(doc->Outputs.at("o1").Type, "event");
  EXPECT_TRUE(doc->Outputs.at("o1").TLS);
  // The iid, both key texts and the creation time are gone, and a false use_public_root_ca is not
  // written out.
  EXPECT_EQ(base::ToJSON(doc->InstallationKeys.at("laptops")),
            R"({"desc":"laptops","tags":["a","b"]})");
  EXPECT_EQ(doc->OrgValues, (std::map<std::string, std::string>{{"vt", "vt-key"}}))
      << "values the platform refuses with a status are left out";
  EXPECT_EQ(base::ToJSON(*doc->Exfil), R"({"perf":{"x":1},"list":{"e1":{"events":["NEW_PROCESS"],)"
                                       R"("filters":{"tags":[],"platforms":["windows"]}}}})");
  EXPECT_EQ(base::ToJSON(*doc->Yara),
            R"({"rules":{"y1":{"filters":{"tags":["t"],"platforms":[]},"sources":["s1"]}},)"
            R"("sources":{"s1":{"content":"rule a { condition: true }\n"}}})");
  // A hive that was asked for but holds nothing still appears, as an empty map.
  EXPECT_EQ(base::ToJSON(doc->Hives),
            R"({"lookup":{},"secret":{"s":{"data":{"n":9007199254740993,"secret":"two\nlines\n"},)"
            R"("usr_mtd":{"enabled":true,"expiry":0,"tags":["t"],"comment":"c"}}}})");

  // Written and read again, it is the same document.
  OrgConfig back;
  // The comparison goes through JSON, so it checks the content that was read back and not the YAML
  // layout.
  const std::string yaml = base::ToYAML(*doc);
  ASSERT_TRUE(base::FromYAML(yaml, back)) << yaml;
  EXPECT_EQ(base::ToJSON(back), base::ToJSON(*doc)) << yaml;
}

TEST(SyncFetch, AnOrgValueThatCannotBeReadFailsTheFetch) {
  ConfigStandIn platform(kOID);
  seed(platform);
  auto org = Connect(platform);
  platform.Refuse([](const ConfigStandIn::Call& c) -> std::optional<ConfigStandIn::Reply> {
    if (c.Path.size() == 3 && c.Path[0] == "configs" && c.Path[2] == "otx") {
      return ConfigStandIn::Reply{0, ""};
    }
    return std::nullopt;
  });
  SyncOptions values;
  values.SyncOrgValues = true;
  auto doc = org->SyncFetch(values);
  ASSERT_FALSE(doc) << "an outage must not read as values that are unset";
  // Searching backwards from position 0 can match at the start alone, which makes this a prefix
  // test.
  EXPECT_EQ(doc.error().Text().rfind("org-value: ", 0), 0u) << doc.error().Text();
}

TEST(SyncFetch, AFailingStepNamesItsSection) {
  // Pairs the start of a refused call with the section name the error must open with. Refusing
  // "GET who" yields "dr-rule: ", so in a fetch a failure to learn the caller's identity is
  // reported by the rules section.
  struct Case {
    const char* failing;  // the call refused
    const char* prefix;
  } cases[] = {{"GET orgs/", "resources: "},
               {"yara list_sources", "yara: "},
               {"GET who", "dr-rule: "},
               {"GET hive/lookup", "sync_hives: "}};
  for (const Case& c : cases) {
    ConfigStandIn platform(kOID);
    seed(platform);
    auto org = Connect(platform);
    // Held as a std::string so that the comparison inside the hook looks at the characters; two
    // char pointers would be compared by address.
    const std::string failing = c.failing;
    platform.Refuse([&](const ConfigStandIn::Call& call) -> std::optional<ConfigStandIn::Reply> {
      const std::string t = call.Text();
      // "GET orgs/" begins several calls, so that row also needs the path to end in "resources";
      // otherwise a different section's call could be the one refused.
      if (t.rfind(failing, 0) == 0 && (failing != "GET orgs/" || t.ends_with("resources"))) {
        return ConfigStandIn::Reply{403, R"({"error":"refused"})"};
      }
      return std::nullopt;
    });
    auto doc = org->SyncFetch(everything());
    ASSERT_FALSE(doc) << c.failing;
    EXPECT_EQ(doc.error().Text().rfind(c.prefix, 0), 0u) << doc.error().Text();
  }
}

}  // namespace
}  // namespace halvora
