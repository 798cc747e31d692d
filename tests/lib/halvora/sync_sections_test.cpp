// What single sections of a push send and report, where they leave the common pattern.
#include <gtest/gtest.h>

#include "lib/halvora/sync_internal.h"
#include "lib/halvora/sync_test_util.h"

namespace halvora {
namespace {

using testing::ConfigStandIn;

constexpr const char* kOID = testing::kSyncOID;

const auto json = &testing::JSONObject;

class SyncSections : public ::testing::Test {
 protected:
  void SetUp() override { org_ = testing::Connect(platform_); }

  // Pushes doc and gives its lines; the writes it made are in writes_.
  std::vector<std::string> push(const OrgConfig& doc, const SyncOptions& o) {
    platform_.ClearLog();
    result_ = org_->SyncPush(doc, o);
    writes_.clear();
    for (const auto& c : platform_.Calls()) {
      if (c.IsWrite()) writes_.push_back(c);
    }
    std::vector<std::string> lines;
    for (const OrgSyncOperation& op : result_.Operations) lines.push_back(op.String());
    return lines;
  }

  ConfigStandIn platform_{kOID};
  std::shared_ptr<Organization> org_;
  SyncPushResult result_;
  std::vector<ConfigStandIn::Call> writes_;
};

using Lines = std::vector<std::string>;

TEST_F(SyncSections, RulesMoveNamespaceAndCountAnUnstatedStateAsEnabled) {
  platform_.With([](ConfigStandIn::State& s) {
    s.Rules["general"]["moved"] =
        json(R"({"namespace":"general","detect":{"a":1},"respond":[],"is_enabled":true})");
    s.Rules["general"]["same"] =
        json(R"({"namespace":"general","detect":{"a":1},"respond":[],"is_enabled":true})");
    s.Rules["general"]["off"] =
        json(R"({"namespace":"general","detect":{"a":1},"respond":[],"is_enabled":false})");
  });
  OrgConfig doc;
  for (const char* name : {"moved", "same", "off"}) {
    doc.DRRules[name].Detect = *UnmarshalCleanJSON(R"({"a":1})").value();
    doc.DRRules[name].Response = List::Empty();
  }
  doc.DRRules["moved"].Namespace = "managed";
  SyncOptions o;
  o.SyncDRRules = true;
  o.IsDryRun = true;
  EXPECT_EQ(push(doc, o), (Lines{"+ dr-rule moved", "+ dr-rule off", "= dr-rule same"}));
  EXPECT_TRUE(writes_.empty());

  o.IsDryRun = false;
  EXPECT_EQ(push(doc, o), (Lines{"+ dr-rule moved", "+ dr-rule off", "= dr-rule same"}));
  ASSERT_EQ(writes_.size(), 3u);
  EXPECT_EQ(writes_[0].Method, "DELETE");
  EXPECT_EQ(writes_[0].Form, (net::Values{{"name", {"moved"}}, {"namespace", {"general"}}}));
  EXPECT_EQ(writes_[1].Form.at("namespace"), std::vector<std::string>{"managed"});
  EXPECT_EQ(writes_[1].Form.at("is_replace"), std::vector<std::string>{"true"});
  EXPECT_EQ(writes_[2].Form.at("is_enabled"), std::vector<std::string>{"true"});
  EXPECT_EQ(writes_[2].Form.count("namespace"), 0u) << "an unnamed namespace is not sent";
}

TEST_F(SyncSections, ResourcesServiceIsReplicantAndForcedRemovalStaysInListedCategories) {
  platform_.With([](ConfigStandIn::State& s) {
    s.Resources["replicant"] = {"x", "r"};
    s.Resources["c"] = {"a", "b"};
  });
  SyncOptions o;
  o.SyncResources = true;
  OrgConfig doc;
  doc.Resources = {{"service", {"x"}}};
  EXPECT_EQ(push(doc, o), (Lines{"= resource replicant/x"}));

  o.IsForce = true;
  doc.Resources = {{"c", {"a"}}};
  EXPECT_EQ(push(doc, o), (Lines{"= resource c/a", "- resource c/b"}));
  ASSERT_EQ(writes_.size(), 1u);
  EXPECT_EQ(writes_[0].Form, (net::Values{{"res_cat", {"c"}}, {"res_name", {"b"}}}));

  EXPECT_EQ(push(OrgConfig{}, o), Lines{}) << "an empty section removes nothing";
  EXPECT_EQ(platform_.Calls().size(), 2u) << "who, then the resources are still read";
}

TEST_F(SyncSections, ExtensionsAndOrgValues) {
  SyncOptions o;
  o.SyncExtensions = true;
  OrgConfig doc;
  doc.Extensions = {"e", "e"};
  EXPECT_EQ(push(doc, o), (Lines{"+ extension e"}));
  EXPECT_EQ(writes_.size(), 1u);

  platform_.With([](ConfigStandIn::State& s) { s.OrgValues = {{"vt", "k"}, {"otx", ""}}; });
  o = SyncOptions{};
  o.SyncOrgValues = o.IsForce = true;
  EXPECT_EQ(push(OrgConfig{}, o), (Lines{"- org-value vt"}));
  ASSERT_EQ(writes_.size(), 1u);
  EXPECT_EQ(writes_[0].Form, (net::Values{{"value", {""}}})) << "removing a value empties it";
}

TEST_F(SyncSections, InstallationKeysAreReplacedInPlace) {
  platform_.With([](ConfigStandIn::State& s) {
    s.Keys["live-id"] = json(R"({"iid":"live-id","desc":"servers","key":"K","json_key":"J",)"
                             R"("tags":"old","created":"2024-01-02 03:04:05"})");
  });
  OrgConfig doc;
  doc.InstallationKeys["servers"].Tags = {"new"};
  doc.InstallationKeys["laptops"].Tags = {"l"};
  doc.InstallationKeys["given"].ID = "my-id";
  SyncOptions o;
  o.SyncInstallationKeys = true;
  EXPECT_EQ(push(doc, o), (Lines{"+ installation-key given", "+ installation-key laptops",
                                 "+ installation-key servers"}));
  ASSERT_EQ(writes_.size(), 3u);
  EXPECT_EQ(writes_[0].Form.at("iid"), std::vector<std::string>{"my-id"});
  EXPECT_EQ(writes_[1].Form.count("iid"), 0u);
  EXPECT_EQ(writes_[2].Form.at("iid"), std::vector<std::string>{"live-id"});
}

TEST_F(SyncSections, ServiceSectionsRemoveInTheirOrder) {
  platform_.With([](ConfigStandIn::State& s) {
    s.Services["yara"] =
        json(R"({"rules":{"r1":{"sources":["s1"],"filters":{"tags":[],"platforms":[]}}},)"
             R"("sources":{"s1":{"source":"https://x","content":""}}})");
    s.Services["exfil"] =
        json(R"({"list":{"e1":{"events":["A"],"filters":{"tags":[],"platforms":[]}}},)"
             R"("watch":{"w1":{"event":"A","value":"v","path":[],"operator":"is",)"
             R"("filters":{"tags":[],"platforms":[]}}}})");
  });
  SyncOptions o;
  o.SyncYara = o.SyncExfil = true;
  OrgConfig doc;
  doc.Exfil.emplace();
  doc.Exfil->Performance = *UnmarshalCleanJSON(R"({"x":1})").value();
  doc.Yara.emplace();
  EXPECT_EQ(push(doc, o), Lines{}) << "perf alone is read and never pushed";
  EXPECT_TRUE(writes_.empty());

  o.IsForce = true;
  EXPECT_EQ(push(doc, o),
            (Lines{"- exfil-watch w1", "- exfil-list e1", "- yara-rule r1", "- yara-source s1"}));
}

TEST_F(SyncSections, ADryRunTakesAnUnsubscribedServiceAsEmpty) {
  platform_.With([](ConfigStandIn::State& s) { s.Unsubscribed = {"logging"}; });
  OrgConfig doc;
  doc.Artifacts["a1"].Patterns = std::vector<std::string>{"/x"};
  SyncOptions o;
  o.SyncArtifacts = o.IsDryRun = o.IsForce = true;
  EXPECT_EQ(push(doc, o), (Lines{"+ artifact a1"}));
  ASSERT_FALSE(result_.Error);

  o.IsDryRun = false;
  EXPECT_EQ(push(doc, o), Lines{});
  ASSERT_TRUE(result_.Error);
  EXPECT_EQ(result_.Error->Text().rfind("artifact: api error: 400", 0), 0u)
      << result_.Error->Text();
}

}  // namespace
}  // namespace halvora
