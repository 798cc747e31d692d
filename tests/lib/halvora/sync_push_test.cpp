// Pushing configuration documents to a stateful platform over TLS: round trips, forced pushes
// and dry runs, failures midway.
#include <gtest/gtest.h>

#include <set>

#include "base/yaml.h"
#include "lib/halvora/sync_include.h"
#include "lib/halvora/sync_internal.h"
#include "lib/halvora/sync_test_util.h"

namespace halvora {
namespace {

using testing::ConfigStandIn;

using testing::Connect;
constexpr const char* kOID = testing::kSyncOID;

// The two hives travel differently: "secret" is pushed early and again with the other hives,
// "extension_config" in the later pass alone.
SyncOptions everything() {
  return testing::Everything({{"secret", true}, {"extension_config", true}});
}
const auto json = &testing::JSONObject;

// All twelve sections, as the platform holds them.
void seed(ConfigStandIn& platform) {
  platform.With([](ConfigStandIn::State& s) {
    // Two categories with different members, so a push has to keep the category with each name.
    s.Resources["api"] = {"vt", "otx"};
    s.Resources["replicant"] = {"yara"};
    s.Extensions = {"ext-a", "ext-b"};
    s.Rules["general"]["r1"] =
        json(R"({"name":"r1","namespace":"general","detect":{"op":"is","path":"a"},)"
             R"("respond":[{"action":"report","name":"x"}],"is_enabled":true})");
    s.Rules["managed"]["m1"] =
        json(R"({"name":"m1","namespace":"managed","detect":{"op":"exists"},"respond":[],)"
             R"("is_enabled":false})");
    // "007" has to stay text. Written to YAML without quotes it could be read back as a number and
    // lose its zeros, and the same holds for the "otx" value and the "code" entry below.
    s.FPs["f1"] = json(R"({"oid":"x","name":"f1","data":{"op":"is","value":"007"}})");
    s.Keys["iid-1"] =
        json(R"({"iid":"iid-1","desc":"laptops","key":"K","json_key":"J","tags":"a, b",)"
             R"("created":"2024-01-02 03:04:05","use_public_root_ca":true})");
    s.Outputs["o1"] = json(R"({"name":"o1","module":"syslog","type":"event",)"
                           R"("dest_host":"h:514","is_tls":"true","sec_per_file":"30"})");
    s.Outputs["o2"] = json(R"({"name":"o2","module":"s3","type":"detect","bucket":"b"})");
    s.OrgValues = {{"vt", "vt-key"}, {"otx", "007"}};
    s.Services["exfil"] = json(
        R"({"list":{"e1":{"events":["NEW_PROCESS"],"filters":{"tags":[],"platforms":["windows"]},)"
        R"("by":"u","updated":5}},"watch":{"w1":{"event":"DNS","value":"x","path":["a"],)"
        R"("operator":"is","filters":{"tags":["t"],"platforms":[]},"by":"u","updated":6}}})");
    s.Services["integrity"] =
        json(R"({"rules":{"i1":{"patterns":["/etc/*"],"filters":{"tags":[],"platforms":["linux"]},)"
             R"("by":"u","updated":7}}})");
    s.Services["logging"] =
        json(R"({"rules":{"a1":{"patterns":["/var/log/x"],"filters":{"tags":["t"],"platforms":[]},)"
             R"("is_ignore_cert":false,"is_delete_after":true,"days_retention":30,"by":"u",)"
             R"("updated":8}}})");
    s.Services["yara"] =
        json(R"({"rules":{"y1":{"sources":["s1"],"filters":{"tags":["t"],"platforms":[]},)"
             R"("by":"u","updated":4}},"sources":{"s1":{"source":"<literal rules>",)"
             R"("content":"rule a {\n  condition: true\n}\n","by":"u","updated":3}}})");
    // The secret has indented and blank lines and a final newline, which a careless YAML writer
    // would alter, and "big" is 2^53+1, which a double would round to 9007199254740992.
    s.Hives["secret"]["token"] =
        json(R"({"data":{"secret":"-----BEGIN-----\n  MIIB\n\n-----END-----\n","code":"007",)"
             R"("big":9007199254740993},"usr_mtd":{"enabled":true,"expiry":0,"tags":["t"],)"
             R"("comment":"c"},"sys_mtd":{"etag":"e1"}})");
    s.Hives["extension_config"]["ext-a"] =
        json(R"({"data":{"n":1},"usr_mtd":{"enabled":true,"expiry":0,"tags":[],"comment":""},)"
             R"("sys_mtd":{"etag":"e2"}})");
  });
}

// Turns operations into the text the tests compare: a mark, the section and the name. "+" stands
// for added or changed, "=" for found equal and "-" for removed.
std::vector<std::string> lines(const SyncPushResult& r) {
  std::vector<std::string> out;
  for (const OrgSyncOperation& op : r.Operations) out.push_back(op.String());
  return out;
}

// EXPECT is used because a fatal ASSERT returns without a value and cannot stand in a function
// returning a string. After a failed fetch the test goes on with an empty text.
std::string yamlOf(Organization& org, const SyncOptions& o) {
  auto doc = org.SyncFetch(o);
  EXPECT_TRUE(doc) << doc.error().Text();
  return doc ? base::ToYAML(*doc) : "";
}

// Fetches a seeded organization into YAML, pushes that text to an empty one and fetches it back.
// Equal text shows that neither direction loses anything the document holds, and a second push
// must then find nothing to do.
TEST(SyncPush, RoundTripThroughAFile) {
  ConfigStandIn source(kOID);
  seed(source);
  auto from = Connect(source);
  const std::string yaml = yamlOf(*from, everything());
  // Looks for the values most easily damaged by writing YAML: a large whole number, digits that
  // are text, and a line from the middle of a block.
  for (const char* kept : {"9007199254740993", "\"007\"", "MIIB"}) {
    EXPECT_NE(yaml.find(kept), std::string::npos) << kept << " in\n" << yaml;
  }

  ConfigStandIn target(kOID);
  auto to = Connect(target);
  SyncOptions push = everything();
  // Serves the root file alone, asked for with an empty parent. Any other request fails the push,
  // so an unexpected include would not go unnoticed.
  push.IncludeLoader = [&](const std::string& parent,
                           const std::string& path) -> base::Expected<std::string> {
    if (parent.empty() && path == "org.yaml") return yaml;
    return base::Errorf("no file {}", path);
  };
  SyncPushResult first = to->SyncPushFromFiles("org.yaml", push);
  ASSERT_FALSE(first.Error) << first.Error->Text();
  const std::vector<std::string> firstLines = lines(first);
  for (const char* line :
       {"+ resource api/otx", "+ resource replicant/yara", "+ extension ext-a", "+ org-value otx",
        "+ dr-rule m1", "+ fp-rule f1", "+ output o1", "+ integrity i1", "+ artifact a1",
        "+ exfil-watch w1", "+ exfil-list e1", "+ installation-key laptops", "+ yara-source s1",
        "+ yara-rule y1", "+ hives extension_config/ext-a"}) {
    // Counting exactly one catches an operation listed twice as well as one that is absent.
    EXPECT_EQ(std::count(firstLines.begin(), firstLines.end(), line), 1) << line;
  }
  // An early hive is pushed first, then found equal with the others.
  const auto early = std::find(firstLines.begin(), firstLines.end(), "+ hives secret/token");
  ASSERT_NE(early, firstLines.end());
  // Checks the order of the run: the early hive record has to be in place before the first
  // extension is subscribed.
  EXPECT_LT(
      early - firstLines.begin(),
      std::find(firstLines.begin(), firstLines.end(), "+ extension ext-a") - firstLines.begin());
  EXPECT_EQ(std::count(firstLines.begin(), firstLines.end(), "= hives secret/token"), 1);

  EXPECT_EQ(yamlOf(*to, everything()), yaml);

  // Clears the log so that the count of writes at the end covers the second push alone.
  target.ClearLog();
  SyncPushResult second = to->SyncPushFromFiles("org.yaml", push);
  ASSERT_FALSE(second.Error) << second.Error->Text();
  // The same number of lines, now all starting with "=", means that what was added before is still
  // reported, as equal.
  EXPECT_EQ(second.Operations.size(), first.Operations.size());
  for (const std::string& line : lines(second)) EXPECT_EQ(line[0], '=') << line;
  EXPECT_EQ(target.Writes(), 0u);
}

// Pushes one document to a drifted organization three times: as a dry run, for real, and for real
// again. The dry run has to predict the real run line by line, and the last run has to find
// nothing left to do.
TEST(SyncPush, ForcedDryRunReportsWhatTheRunDoes) {
  ConfigStandIn source(kOID);
  seed(source);
  auto from = Connect(source);
  auto doc = from->SyncFetch(everything());
  ASSERT_TRUE(doc) << doc.error().Text();

  // The target has drifted in every section.
  ConfigStandIn target(kOID);
  // Starts from the same content as the source, so that whatever the push reports as changed comes
  // from the edits that follow.
  seed(target);
  target.With([](ConfigStandIn::State& s) {
    s.Resources["api"].insert("shodan");
    // The document has no "other" category. Force empties no category the document leaves out,
    // whereas the extra "shodan" under "api" goes.
    s.Resources["other"] = {"kept"};
    s.Extensions.insert("ext-c");
    s.Rules["general"]["r1"]["detect"] = json(R"({"op":"changed"})");
    s.Rules["general"]["r2"] = json(R"({"name":"r2","detect":{},"respond":[]})");
    // Names starting with two underscores are left out of a fetch, so the document cannot list
    // this rule. The forced push still has to spare it, unlike r2.
    s.Rules["general"]["__platform"] = json(R"({"name":"__platform","detect":{},"respond":[]})");
    s.FPs["f2"] = json(R"({"oid":"x","name":"f2","data":{}})");
    // "a, a" has as many tags as the wanted [a, b], and each of them is in that list, so a
    // comparison by length and membership in one direction would miss the change.
    s.Keys["iid-1"]["tags"] = "a, a";
    // The removal is reported under the description, "old", and not under the iid.
    s.Keys["iid-2"] = json(R"({"iid":"iid-2","desc":"old","key":"K","json_key":"J","tags":"",)"
                           R"("created":"2024-01-02 03:04:05"})");
    s.Outputs["o1"]["is_tls"] = "false";
    s.Outputs["o3"] = json(R"({"name":"o3","module":"s3","type":"event"})");
    // A fetch leaves such an output out, yet a forced push removes it.
    s.Outputs["o4"] =
        json(R"({"name":"o4","module":"s3","type":"event","is_delete_on_failure":"true"})");
    s.OrgValues["shodan"] = "x";
    {
      // Copied out first, so that the value assigned is not a reference into the map that the
      // insertion changes.
      const base::Value copy = s.Services["exfil"]["watch"].at("w1");
      s.Services["exfil"]["watch"].as_object()["w2"] = copy;
    }
    s.Services["integrity"]["rules"].as_object()["i1"].as_object()["patterns"] =
        base::Array{"/tmp/*"};
    {
      const base::Value copy = s.Services["logging"]["rules"].at("a1");
      s.Services["logging"]["rules"].as_object()["a2"] = copy;
    }
    {
      const base::Value copy = s.Services["yara"]["sources"].at("s1");
      s.Services["yara"]["sources"].as_object()["s2"] = copy;
    }
    // This record has no tags, while the push is run with the tag "t". Its changed comment is
    // still written back, as the tags limit removals and not updates.
    s.Hives["extension_config"]["ext-a"]["usr_mtd"].as_object()["comment"] = "drifted";
    // Tagged with exactly "t", so the forced push may remove it. The next record also carries "x"
    // and has to stay.
    s.Hives["extension_config"]["mine"] =
        json(R"({"data":{},"usr_mtd":{"enabled":true,"expiry":0,"tags":["t"],"comment":""}})");
    s.Hives["extension_config"]["theirs"] =
        json(R"({"data":{},"usr_mtd":{"enabled":true,"expiry":0,"tags":["t","x"],)"
             R"("comment":""}})");
    // The playbook hive is switched on below but absent from the document, so its record stays
    // although its tags match.
    s.Hives["playbook"]["unlisted"] =
        json(R"({"data":{},"usr_mtd":{"enabled":true,"expiry":0,"tags":["t"],"comment":""}})");
  });
  auto to = Connect(target);
  SyncOptions force = everything();
  force.IsForce = true;
  // Narrows the removal of hive records. Other sections do not look at it: r2 has no tags and is
  // removed all the same.
  force.Tags = {"t"};
  (*force.SyncHives)["playbook"] = true;

  // Copied from the forced options, so the dry run differs from the real one in this single flag.
  SyncOptions dry = force;
  dry.IsDryRun = true;
  target.ClearLog();
  const SyncPushResult reported = to->SyncPush(*doc, dry);
  ASSERT_FALSE(reported.Error) << reported.Error->Text();
  EXPECT_EQ(target.Writes(), 0u) << "a dry run writes nothing";
  const std::vector<std::string> wanted = lines(reported);
  for (const char* line :
       {"- resource api/shodan", "- extension ext-c", "+ dr-rule r1", "- dr-rule r2",
        "- fp-rule f2", "+ installation-key laptops", "- installation-key old", "+ output o1",
        "- output o3", "- output o4", "- org-value shodan", "- exfil-watch w2", "+ integrity i1",
        "- artifact a2", "- yara-source s2", "+ hives extension_config/ext-a",
        "- hives extension_config/mine"}) {
    EXPECT_EQ(std::count(wanted.begin(), wanted.end(), line), 1) << line;
  }

  const SyncPushResult done = to->SyncPush(*doc, force);
  ASSERT_FALSE(done.Error) << done.Error->Text();
  // The whole list is compared, so the order of the operations has to agree as well as their
  // content.
  EXPECT_EQ(lines(done), wanted);
  target.With([](ConfigStandIn::State& s) {
    EXPECT_EQ(s.Rules["general"].count("__platform"), 1u);
    EXPECT_EQ(s.Resources["other"].count("kept"), 1u);
    EXPECT_EQ(s.Hives["playbook"].count("unlisted"), 1u);
    EXPECT_EQ(s.Hives["extension_config"].count("theirs"), 1u) << "tagged by others";
    EXPECT_EQ(s.Hives["extension_config"].count("mine"), 0u);
    EXPECT_EQ(s.Keys.count("iid-1"), 1u) << "a changed key is replaced in place";
    // The document's list [a, b] is written back in the platform's own form, a single string
    // joined with a comma and a blank.
    EXPECT_EQ(s.Keys["iid-1"].at("tags").as_string(), "a, b");
  });

  target.ClearLog();
  const SyncPushResult again = to->SyncPush(*doc, force);
  ASSERT_FALSE(again.Error) << again.Error->Text();
  // The items spared above produce no line of their own on the repeat, or this check on the
  // leading "=" would fail.
  for (const std::string& line : lines(again)) EXPECT_EQ(line[0], '=') << line;
  EXPECT_EQ(target.Writes(), 0u);
}

TEST(SyncPush, AFailureMidwayKeepsWhatWasDoneAndARepeatConverges) {
  ConfigStandIn source(kOID);
  seed(source);
  auto doc = Connect(source)->SyncFetch(everything());
  ASSERT_TRUE(doc) << doc.error().Text();

  ConfigStandIn target(kOID);
  auto to = Connect(target);
  // Refuses the creation of one output and lets everything else through. The form is tested for
  // "name" before it is read, because at() throws on an absent key.
  target.Refuse([](const ConfigStandIn::Call& c) -> std::optional<ConfigStandIn::Reply> {
    if (c.Method == "POST" && c.Path[0] == "outputs" && c.Form.count("name") &&
        c.Form.at("name")[0] == "o2") {
      return ConfigStandIn::Reply{400, R"({"error":"bucket not reachable"})"};
    }
    return std::nullopt;
  });
  // Runs without force, so a repeat has to get by on adding what is not there yet.
  const SyncPushResult failed = to->SyncPush(*doc, everything());
  ASSERT_TRUE(failed.Error);
  EXPECT_EQ(failed.Error->Text().rfind("outputs: api error: 400", 0), 0u) << failed.Error->Text();
  const std::vector<std::string> made = lines(failed);
  // The operations list what was completed: f1 and o1 come before the refusal and stay listed,
  // while the refused o2 does not appear.
  EXPECT_EQ(std::count(made.begin(), made.end(), "+ fp-rule f1"), 1);
  EXPECT_EQ(std::count(made.begin(), made.end(), "+ output o1"), 1);
  EXPECT_EQ(std::count(made.begin(), made.end(), "+ output o2"), 0);
  // Integrity and yara are handled after the outputs, so a call to either would mean that the push
  // went on past the failure.
  for (const ConfigStandIn::Call& c : target.Calls()) {
    EXPECT_TRUE(c.Service != "integrity" && c.Service != "yara") << "no later section ran";
  }

  // Lifts the refusal but keeps what the failed push wrote, which is the state a repeated run
  // starts from.
  target.Refuse(nullptr);
  const SyncPushResult repeat = to->SyncPush(*doc, everything());
  ASSERT_FALSE(repeat.Error) << repeat.Error->Text();
  const std::vector<std::string> rest = lines(repeat);
  // The output made before the failure is recognized as equal and not created a second time; o2 is
  // the one that gets added.
  EXPECT_EQ(std::count(rest.begin(), rest.end(), "= output o1"), 1);
  EXPECT_EQ(std::count(rest.begin(), rest.end(), "+ output o2"), 1);
  const SyncPushResult settled = to->SyncPush(*doc, everything());
  for (const std::string& line : lines(settled)) EXPECT_EQ(line[0], '=') << line;
}

TEST(SyncPush, RefusalsBeforeAndDuringThePush) {
  ConfigStandIn target(kOID);
  auto to = Connect(target);
  SyncOptions o = everything();
  // a.yaml and b.yaml include each other. The loader receives the includer and the raw name, so it
  // has to resolve the path itself before it can tell which file is meant.
  o.IncludeLoader = [](const std::string& parent,
                       const std::string& path) -> base::Expected<std::string> {
    const std::string file = IncludeParent(parent, path);
    if (file == "a.yaml") return std::string("version: 3\ninclude: b.yaml\n");
    return std::string("version: 3\ninclude: a.yaml\n");
  };
  const SyncPushResult cycle = to->SyncPushFromFiles("a.yaml", o);
  ASSERT_TRUE(cycle.Error);
  EXPECT_TRUE(cycle.Operations.empty());
  // Loading finishes before the platform is contacted at all, so not even the identity call is
  // made.
  EXPECT_TRUE(target.Calls().empty()) << "an include cycle sends nothing";

  o.IncludeLoader = nullptr;
  EXPECT_EQ(to->SyncPushFromFiles("a.yaml", o).Error->Text(), "no include loader provided");

  OrgConfig doc;
  doc.Version = 3;
  doc.Yara.emplace();
  // The rule names a source that neither the document nor the platform has. The push does not
  // check this beforehand; the error asserted below is the platform's 400 answer.
  doc.Yara->Rules["y"].Sources = std::vector<std::string>{"missing"};
  doc.Yara->Sources["present"].Content = "rule b { condition: false }";
  const SyncPushResult yara = to->SyncPush(doc, everything());
  ASSERT_TRUE(yara.Error);
  EXPECT_EQ(yara.Error->Text().rfind("yara: api error: 400", 0), 0u) << yara.Error->Text();
  EXPECT_NE(yara.Error->Text().find("yara source not found"), std::string::npos);
  // Sources are written before the rules that refer to them, so the valid source is already
  // stored, and listed, when the rule is refused.
  EXPECT_EQ(lines(yara), std::vector<std::string>{"+ yara-source present"});
}

// Forced removal of hive records under tags takes a record only when its tags, sorted, are the
// given ones: [a, a] does not stand for [a, b].
TEST(SyncPush, ForcedHiveRemovalNeedsExactlyTheTags) {
  ConfigStandIn target(kOID);
  target.With([](ConfigStandIn::State& s) {
    for (const char* key : {"ab", "ba", "a"}) {
      s.Hives["lookup"][key] =
          json(R"({"data":{},"usr_mtd":{"enabled":true,"expiry":0,"tags":[],"comment":""}})");
    }
    // Sets the tags after the records exist: "ab" and "ba" hold the same two tags in opposite
    // order, "a" holds just one.
    s.Hives["lookup"]["ab"]["usr_mtd"].as_object()["tags"] = base::Array{"a", "b"};
    s.Hives["lookup"]["ba"]["usr_mtd"].as_object()["tags"] = base::Array{"b", "a"};
    s.Hives["lookup"]["a"]["usr_mtd"].as_object()["tags"] = base::Array{"a"};
  });
  auto to = Connect(target);
  OrgConfig doc;
  // The subscript creates an empty entry. A hive listed without records is open to forced removal,
  // while a hive absent from the document is left alone.
  doc.Hives["lookup"];
  SyncOptions o;
  o.IsForce = true;
  o.SyncHives = std::map<std::string, bool>{{"lookup", true}};

  // Sorted, [a, a] differs from [a, b] and is longer than [a], so none of the three records
  // qualifies.
  o.Tags = {"a", "a"};
  SyncPushResult r = to->SyncPush(doc, o);
  ASSERT_FALSE(r.Error) << r.Error->Text();
  // The streamed part is evaluated only when the expectation fails, and then there is a line for
  // front() to return.
  EXPECT_TRUE(r.Operations.empty()) << lines(r).front();

  o.Tags = {"a", "b"};
  r = to->SyncPush(doc, o);
  ASSERT_FALSE(r.Error) << r.Error->Text();
  // Sorting makes [b, a] equal to [a, b], so both records go, and the one tagged [a] remains.
  EXPECT_EQ(lines(r), (std::vector<std::string>{"- hives lookup/ab", "- hives lookup/ba"}));
  target.With([](ConfigStandIn::State& s) { EXPECT_EQ(s.Hives["lookup"].size(), 1u); });
}

// A record the platform would lose data or actions through is pushed again on every run, and
// never clears what the platform holds: a record without data leaves the live data alone, and
// actions never leave the collector. A new record without data is written as an empty map.
TEST(SyncPush, HiveRecordsThatNeverSettle) {
  ConfigStandIn target(kOID);
  target.With([](ConfigStandIn::State& s) {
    s.Hives["secret"]["live"] =
        json(R"({"data":{"secret":"s3cr3t"},"usr_mtd":{"enabled":true,"expiry":0,"tags":[],)"
             R"("comment":""},"sys_mtd":{"etag":"e1"}})");
  });
  auto to = Connect(target);
  OrgConfig doc;
  // Has no data although the live record does. The difference is never resolved, because the push
  // leaves the stored data as it is.
  doc.Hives["secret"]["live"].UsrMtd.Enabled = true;
  doc.Hives["secret"]["new"].UsrMtd.Enabled = true;
  // The result is unwrapped twice: value() gives what the parse produced, and the star takes the
  // data out of that.
  doc.Hives["secret"]["acts"].Data = *UnmarshalCleanJSON(R"({"n":1})").value();
  // The action is never sent, so the stored record keeps lacking it and the two compare as
  // different each time.
  doc.Hives["secret"]["acts"].UsrMtd.UIActions = {UIAction{"open", "https://x"}};
  SyncOptions o;
  o.SyncHives = std::map<std::string, bool>{{"secret", true}};
  // Early, then with the other hives: a dry run sees the new record missing both times.
  o.IsDryRun = true;
  SyncPushResult dry = to->SyncPush(doc, o);
  ASSERT_FALSE(dry.Error) << dry.Error->Text();
  const std::vector<std::string> reported = lines(dry);
  EXPECT_EQ(std::count(reported.begin(), reported.end(), "+ hives secret/new"), 2);
  EXPECT_EQ(target.Writes(), 0u);
  o.IsDryRun = false;
  // The second run is what proves that the records do not settle: a single run could not tell a
  // first write from a repeated one.
  for (int run = 0; run < 2; ++run) {
    const SyncPushResult r = to->SyncPush(doc, o);
    ASSERT_FALSE(r.Error) << r.Error->Text();
    const std::vector<std::string> got = lines(r);
    for (const char* line : {"+ hives secret/live", "+ hives secret/acts"}) {
      // Two lines in each run, one from the early pass and one from the pass over the other hives.
      // Even directly after its own write, the record is found different.
      EXPECT_EQ(std::count(got.begin(), got.end(), line), 2) << line << " on run " << run;
    }
    // The new record is added early, then found equal with the other hives.
    std::vector<std::string> fresh;
    std::copy_if(got.begin(), got.end(), std::back_inserter(fresh),
                 [](const std::string& line) { return line.ends_with(" secret/new"); });
    const std::vector<std::string> wanted =
        run == 0 ? std::vector<std::string>{"+ hives secret/new", "= hives secret/new"}
                 : std::vector<std::string>{"= hives secret/new", "= hives secret/new"};
    EXPECT_EQ(fresh, wanted);
  }
  target.With([](ConfigStandIn::State& s) {
    // After two pushes without data the stored secret is still there.
    EXPECT_EQ(base::WriteJSON(s.Hives["secret"]["live"].at("data")), R"({"secret":"s3cr3t"})");
    EXPECT_EQ(base::WriteJSON(s.Hives["secret"]["new"].at("data")), "{}");
    EXPECT_EQ(s.Hives["secret"]["acts"].at("usr_mtd").as_object().count("ui_actions"), 0u);
  });
}

// The platform keeps a record's data in its own key order and may write a whole number as a
// decimal: neither is a change.
TEST(SyncPush, HiveDataComparesByContent) {
  ConfigStandIn target(kOID);
  target.With([](ConfigStandIn::State& s) {
    // Differs from the document in form alone: keys are in another order at both levels, and 5 is
    // written as 5.0.
    s.Hives["lookup"]["k"] = json(
        R"({"data":{"z":{"y":1,"x":[{"b":2,"a":1}]},"n":5.0,"big":9007199254740993},)"
        R"("usr_mtd":{"enabled":true,"expiry":0,"tags":[],"comment":""},"sys_mtd":{"etag":"e"}})");
  });
  auto to = Connect(target);
  OrgConfig doc;
  auto& record = doc.Hives["lookup"]["k"];
  record.Data =
      *UnmarshalCleanJSON(R"({"big":9007199254740993,"n":5,"z":{"x":[{"a":1,"b":2}],"y":1}})")
           .value();
  record.UsrMtd.Enabled = true;
  SyncOptions o;
  o.SyncHives = std::map<std::string, bool>{{"lookup", true}};
  SyncPushResult r = to->SyncPush(doc, o);
  ASSERT_FALSE(r.Error) << r.Error->Text();
  // "lookup" goes early and again with the other hives.
  EXPECT_EQ(lines(r), (std::vector<std::string>{"= hives lookup/k", "= hives lookup/k"}));

  // Lowers "big" by one, from 2^53+1 to 2^53. As doubles the two would be equal and the change
  // would be lost.
  record.Data =
      *UnmarshalCleanJSON(R"({"big":9007199254740992,"n":5,"z":{"x":[{"a":1,"b":2}],"y":1}})")
           .value();
  r = to->SyncPush(doc, o);
  ASSERT_FALSE(r.Error) << r.Error->Text();
  // The early pass writes the record, and the later pass then reads it back as equal.
  EXPECT_EQ(lines(r), (std::vector<std::string>{"+ hives lookup/k", "= hives lookup/k"}))
      << "2^53 is not 2^53+1";
}

// A push always asks who it is first, and nothing else when no section is on; when that fails,
// the client's own error comes back, with nothing done.
TEST(SyncPush, WhoAmIFirst) {
  ConfigStandIn target(kOID);
  seed(target);
  auto to = Connect(target);
  OrgConfig doc;
  // The document has something to push but the options switch nothing on, which shows that the
  // options decide which sections run.
  doc.Extensions = {"e"};
  SyncPushResult r = to->SyncPush(doc, SyncOptions{});
  ASSERT_FALSE(r.Error) << r.Error->Text();
  EXPECT_TRUE(r.Operations.empty());
  ASSERT_EQ(target.Calls().size(), 1u);
  EXPECT_EQ(target.Calls()[0].Text(), "GET who");

  target.Refuse([](const ConfigStandIn::Call& c) -> std::optional<ConfigStandIn::Reply> {
    if (c.Path[0] == "who") return ConfigStandIn::Reply{403, R"({"error":"no"})"};
    return std::nullopt;
  });
  // The error is taken from a direct call first, so the push can be checked for passing on the
  // same text, without a section name in front.
  const auto who = to->WhoAmI();
  ASSERT_FALSE(who);
  // Drops the direct call from the log, leaving just the calls the push makes.
  target.ClearLog();
  r = to->SyncPush(doc, everything());
  ASSERT_TRUE(r.Error);
  EXPECT_EQ(r.Error->Text(), who.error().Text());
  EXPECT_TRUE(r.Operations.empty());
  EXPECT_EQ(target.Writes(), 0u);
  // Checks the target of the calls and not their number, so the client is free to ask more than
  // once.
  for (const ConfigStandIn::Call& c : target.Calls()) EXPECT_EQ(c.Path[0], "who") << c.Text();
}

// Each failing step names itself: the hive steps put a blank after the cause, and the rules'
// step says "dr-rules" while its lines say "dr-rule".
TEST(SyncPush, AFailingStepNamesItsSection) {
  const std::string cause = R"(api error: 403 Forbidden: {"error":"no"})";
  struct Case {
    std::string failing;  // the start of the call refused
    std::string text;
  } cases[] = {
      {"GET hive/secret", R"(sync_hives "secret": )" + cause + " "},
      {"GET hive/extension_config", "sync_hives: " + cause + " "},
      {std::string("GET orgs/") + kOID + "/subscriptions",
       "extensions: list subscribed extensions: " + cause},
      {"POST rules/", "dr-rules: DRRuleAdd r: " + cause},
  };
  for (const Case& c : cases) {
    ConfigStandIn target(kOID);
    auto to = Connect(target);
    target.Refuse([&](const ConfigStandIn::Call& call) -> std::optional<ConfigStandIn::Reply> {
      // Matches by the start of the call, so longer paths below the same address are refused too.
      if (call.Text().rfind(c.failing, 0) != 0) return std::nullopt;
      return ConfigStandIn::Reply{403, R"({"error":"no"})"};
    });
    // Holds something for each step in the table, so one document serves all rows; the refused
    // call decides how far the push gets.
    OrgConfig doc;
    doc.Hives["secret"]["s"].UsrMtd.Enabled = true;
    doc.Hives["extension_config"]["e"].UsrMtd.Enabled = true;
    doc.Extensions = {"x"};
    doc.DRRules["r"].Detect = *UnmarshalCleanJSON(R"({"op":"exists"})").value();
    const SyncPushResult r = to->SyncPush(doc, everything());
    ASSERT_TRUE(r.Error) << c.failing;
    // Compares the full text, so a change in the wording or in the trailing blank fails the test.
    EXPECT_EQ(r.Error->Text(), c.text);
  }
}

// An outage while reading the organization values ends the push before anything is emptied.
TEST(SyncPush, AnOrgValueThatCannotBeReadEndsTheForcedPush) {
  ConfigStandIn target(kOID);
  // Both values are set. If the unreadable "otx" were taken for unset, the forced push would carry
  // on with a false picture of what is there.
  target.With([](ConfigStandIn::State& s) { s.OrgValues = {{"vt", "vt-key"}, {"otx", "o"}}; });
  auto to = Connect(target);
  target.Refuse([](const ConfigStandIn::Call& c) -> std::optional<ConfigStandIn::Reply> {
    if (c.Path.size() == 3 && c.Path[0] == "configs" && c.Path[2] == "otx") {
      return ConfigStandIn::Reply{0, ""};
    }
    return std::nullopt;
  });
  SyncOptions o;
  // Yara is switched on as a section that comes after the values, so that a push which fails to
  // stop would show up in the calls.
  o.SyncOrgValues = o.SyncYara = o.IsForce = true;
  const SyncPushResult r = to->SyncPush(OrgConfig{}, o);
  ASSERT_TRUE(r.Error);
  EXPECT_EQ(r.Error->Text().rfind("org-value: ", 0), 0u) << r.Error->Text();
  EXPECT_TRUE(r.Operations.empty());
  // Not even the readable "vt" may be removed: the values have to be read completely before the
  // first write.
  EXPECT_EQ(target.Writes(), 0u);
  for (const ConfigStandIn::Call& c : target.Calls()) EXPECT_NE(c.Service, "yara") << c.Text();
}

}  // namespace
}  // namespace halvora
