// The organization's configuration resources: what each operation sends, how the platform's
// replies read, and the content comparisons.
#include <gtest/gtest.h>

#include <chrono>

#include "base/encoding.h"
#include "base/yaml.h"
#include "lib/halvora/client.h"
#include "lib/halvora/dr_rule.h"
#include "lib/halvora/exfil.h"
#include "lib/halvora/fake_platform.h"
#include "lib/halvora/installation_keys.h"
#include "lib/halvora/integrity.h"
#include "lib/halvora/organization.h"
#include "lib/halvora/output.h"
#include "lib/halvora/resource.h"
#include "lib/halvora/yara.h"

namespace halvora {
namespace {

using testing::FakePlatform;
using testing::Reply;
using testing::Request;

constexpr const char* kOID = "7e41e07b-c44c-43a3-b78d-41f34204789d";

// GoogleTest builds a new fixture for each test, so each has its own platform with an empty
// request log. Tests index Requests() from zero, which relies on creating the organization without
// sending a request that gets recorded.
class ConfigResourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClientOptions o;
    o.OID = kOID;
    o.URL = platform_.URL();
    auto org = NewOrganizationFromClientOptions(o, nullptr);
    // A fatal failure in SetUp keeps the test body from running, so no test goes on to use a null
    // org_.
    ASSERT_TRUE(org) << org.error().Text();
    org_ = *org;
  }

  // The JSON document a service request carries.
  static std::string ServiceDoc(const Request& r) {
    // Service requests are forms whose "request_data" field holds base64 of a JSON document. The
    // check below is an EXPECT because the ASSERT macros need a function that returns void; a
    // document that fails to decode is recorded as a failure and read as empty text.
    const net::Values form = FakePlatform::Form(r);
    auto doc = base::Base64Decode(form.at("request_data").at(0));
    EXPECT_TRUE(doc);
    return doc ? *doc : "";
  }

  // Declared before org_, so it is destroyed after it and the address the organization was given
  // stays served for the organization's whole life in the fixture.
  FakePlatform platform_;
  std::shared_ptr<Organization> org_;
};

// Takes literals that are known to parse and have an object at the top level; list below does the
// same for arrays.
Dict dict(std::string_view json) { return *UnmarshalCleanJSON(json).value(); }
List list(std::string_view json) { return *UnmarshalCleanJSONList(json).value(); }

TEST_F(ConfigResourcesTest, DRRuleAddSendsItsOptions) {
  platform_.On([](const Request&) { return FakePlatform::JSON(200, "{}"); });
  ASSERT_TRUE(org_->DRRuleAdd("r1", dict(R"({"op":"is"})").ToValue(), list("[]").ToValue()));
  NewDRRuleOptions opt;
  opt.IsEnabled = false;
  opt.TTL = 3600;
  // The expiry is worked out from the clock inside the call, so the test can only bracket it: one
  // reading before, one after, and the sent value has to lie between them once the TTL is added.
  const auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(org_->DRRuleAdd("r2", dict("{}").ToValue(), list("[]").ToValue(), opt));
  const auto after = std::chrono::system_clock::now();

  const auto reqs = platform_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Target, std::string("/v1/rules/") + kOID);
  const net::Values plain = FakePlatform::Form(reqs[0]);
  // The whole form is compared, not single fields, so this also proves that a call without options
  // sends no expiry: "expire_on" would be an extra key and break the equality.
  EXPECT_EQ(plain, (net::Values{{"detection", {R"({"op":"is"})"}},
                                {"is_enabled", {"true"}},
                                {"is_replace", {"false"}},
                                {"name", {"r1"}},
                                {"response", {"[]"}}}));
  const net::Values timed = FakePlatform::Form(reqs[1]);
  EXPECT_EQ(timed.at("is_enabled").at(0), "false");
  const auto ms = [](auto t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  };
  // A TTL of 3600 seconds goes out as an absolute time in milliseconds since the epoch, hence the
  // 3'600'000 added to both bounds.
  const int64_t expire = std::stoll(timed.at("expire_on").at(0));
  EXPECT_GE(expire, ms(before) + 3'600'000);
  EXPECT_LE(expire, ms(after) + 3'600'000);
}

// Equality is by meaning: an empty namespace matches "general", an unstated enabled flag matches
// true, and key order in a map is ignored, while the order of the response list counts.
TEST(CoreDRRuleTest, Equal) {
  const auto rule = [](std::string ns, std::optional<bool> enabled, std::string_view detect,
                       std::string_view respond) {
    CoreDRRule r;
    r.Namespace = std::move(ns);
    r.IsEnabled = enabled;
    r.Detect = dict(detect);
    r.Response = list(respond);
    return r;
  };
  const CoreDRRule base = rule("", true, R"({"a":1,"b":2})", R"([{"x":1},{"y":2}])");
  struct Case {
    const char* what;
    CoreDRRule other;
    bool equal;
  } cases[] = {
      {"general named, keys reordered",
       rule("general", true, R"({"b":2,"a":1})", R"([{"x":1},{"y":2}])"), true},
      {"enabled unstated", rule("", std::nullopt, R"({"a":1,"b":2})", R"([{"x":1},{"y":2}])"),
       true},
      {"disabled", rule("", false, R"({"a":1,"b":2})", R"([{"x":1},{"y":2}])"), false},
      {"responses swapped", rule("", true, R"({"a":1,"b":2})", R"([{"y":2},{"x":1}])"), false},
      {"other namespace", rule("managed", true, R"({"a":1,"b":2})", R"([{"x":1},{"y":2}])"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(base.Equal(c.other), c.equal) << c.what;
  // The keys inside one response action are a map too: their order is the writer's, not the
  // rule's.
  EXPECT_TRUE(rule("", true, "{}", R"([{"action":"report","name":"n"}])")
                  .Equal(rule("", true, "{}", R"([{"name":"n","action":"report"}])")));
  CoreDRRule named = base;
  named.Name = "other";
  EXPECT_TRUE(base.Equal(named)) << "names are not compared";
}

// Covers the listing as it arrives, a trip through YAML, both forms of "created", and the error
// text for records that must not be read.
TEST_F(ConfigResourcesTest, InstallationKeysReadThePlatformsForm) {
  const std::string keyJSON =
      R"({"desc":"d","iid":"i1","key":"k","json_key":"jk","tags":" a , ,b,","created":)"
      R"("2024-01-02 03:04:05","use_public_root_ca":true})";
  platform_.On([&](const Request&) {
    // The listing is nested twice, first by organization id and then by key id, so the record
    // under test sits at <oid>, then "i1".
    return FakePlatform::JSON(200, std::string(R"({")") + kOID + R"(":{"i1":)" + keyJSON + "}}");
  });
  auto keys = org_->InstallationKeys();
  ASSERT_TRUE(keys) << keys.error().Text();
  ASSERT_EQ(keys->size(), 1u);
  const InstallationKey& k = (*keys)[0];
  // The tags arrive as one text split at commas. " a , ,b," yields " a ", " ", "b" and an empty
  // end; trimming and dropping the blanks leaves "a" and "b".
  EXPECT_EQ(k.Tags, (std::vector<std::string>{"a", "b"}));
  // The text time is read as UTC: midnight of 2024-01-02 is 1704153600, and 03:04:05 adds 11045
  // seconds, giving 1704164645.
  EXPECT_EQ(k.CreatedAt, 1704164645u);
  EXPECT_EQ(k.ID, "i1");
  EXPECT_TRUE(k.UsePublicCA);

  // The document form is the table's, and reads back through YAML.
  InstallationKey back;
  ASSERT_TRUE(base::FromYAML(base::ToYAML(k), back));
  EXPECT_EQ(base::ToJSON(back), base::ToJSON(k));

  // The first four records spoil or omit one field each, and the error names the field; for
  // "created" it also gives the value and its type. The last lacks several fields, and "desc" is
  // the one reported.
  struct Bad {
    const char* json;
    const char* error;
  } bad[] = {
      {R"({"desc":"d","iid":"i","key":"k","json_key":"j","tags":["a"],"created":1})",
       "invalid field tags"},
      {R"({"desc":"d","iid":"i","key":"k","json_key":"j","tags":"","created":-5})",
       "invalid field created: -5 (int64)"},
      {R"({"desc":"d","iid":"i","key":"k","json_key":"j","tags":"","created":1.5})",
       "invalid field created: 1.5 (float64)"},
      {R"({"desc":"d","iid":"i","key":"k","json_key":"j","tags":""})",
       "invalid field created: <nil> (<nil>)"},
      {R"({"iid":"i"})", "invalid field desc"},
  };
  // The platform may give "created" as a number of seconds, taken as it is.
  InstallationKey numbered;
  auto r = base::FromJSON(
      R"({"desc":"d","iid":"i","key":"k","json_key":"j","tags":"","created":1704164645})",
      numbered);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(numbered.CreatedAt, 1704164645u);

  for (const Bad& b : bad) {
    InstallationKey k2;
    auto r = base::FromJSON(b.json, k2);
    ASSERT_FALSE(r) << b.json;
    // Matched as a part of the message, so text wrapped around the field error does not matter.
    EXPECT_NE(r.error().Text().find(b.error), std::string::npos) << r.error().Text();
  }
}

TEST(InstallationKeyTest, EqualsContentComparesTagsAsSortedLists) {
  const auto key = [](std::vector<std::string> tags) {
    InstallationKey k;
    k.Description = "d";
    k.Tags = std::move(tags);
    return k;
  };
  EXPECT_TRUE(key({"a", "b"}).EqualsContent(key({"b", "a"})));
  // Both directions are checked because a one-way containment test would pass one of them: each
  // element of {a, a} occurs in {a, b}, yet the sorted lists differ. Duplicates therefore count,
  // though order does not.
  EXPECT_FALSE(key({"a", "a"}).EqualsContent(key({"a", "b"})));
  EXPECT_FALSE(key({"a", "b"}).EqualsContent(key({"a", "a"})));
  // Identifier, key material and creation time are left out of the comparison, so a key described
  // locally can match one that the platform has already issued.
  InstallationKey other = key({"a"});
  other.ID = "x";
  other.Key = "k";
  other.JsonKey = "j";
  other.CreatedAt = 5;
  EXPECT_TRUE(key({"a"}).EqualsContent(other));
}

TEST_F(ConfigResourcesTest, AddInstallationKeySendsOnlyWhatItSets) {
  platform_.On([](const Request&) { return FakePlatform::JSON(200, "{}"); });
  InstallationKey k;
  k.Description = "d";
  // Set on purpose to show that it stays behind: the expected form below has no "key" field, and
  // no "tags" or "iid" either, since those are empty.
  k.Key = "secret";
  auto iid = org_->AddInstallationKey(k);
  ASSERT_TRUE(iid) << iid.error().Text();
  // The reply "{}" names no id, and that reads as an empty id rather than as an error.
  EXPECT_EQ(*iid, "");
  EXPECT_EQ(FakePlatform::Form(platform_.Requests().at(0)),
            (net::Values{{"desc", {"d"}}, {"use_public_root_ca", {"false"}}}));
}

// Absent lists do not all go out alike: exfil events and YARA sources are sent as null, while
// integrity patterns and all platforms and tags are sent as []. The documents are compared as
// text, so their keys must also come out in sorted order.
TEST_F(ConfigResourcesTest, ServiceRuleAddsSendAbsentListsAsTheServiceExpects) {
  platform_.On([](const Request&) { return FakePlatform::JSON(200, "{}"); });
  ASSERT_TRUE(org_->ExfilRuleEventAdd("e", ExfilRuleEvent{}));
  ASSERT_TRUE(org_->IntegrityRuleAdd("i", IntegrityRule{}));
  ASSERT_TRUE(org_->YaraRuleAdd("y", YaraRule{}));
  const auto reqs = platform_.Requests();
  EXPECT_EQ(ServiceDoc(reqs[0]),
            R"({"action":"add_event_rule","events":null,"name":"e","platforms":[],"tags":[]})");
  EXPECT_EQ(ServiceDoc(reqs[1]),
            R"({"action":"add_rule","name":"i","patterns":[],"platforms":[],"tags":[]})");
  EXPECT_EQ(ServiceDoc(reqs[2]),
            R"({"action":"add_rule","name":"y","platforms":[],"sources":null,"tags":[]})");
  EXPECT_EQ(reqs[2].Target, std::string("/v1/service/") + kOID + "/yara");
}

TEST(ServiceRulesTest, ContentComparisons) {
  using Texts = std::optional<std::vector<std::string>>;
  ExfilRuleEvent e1;
  e1.Events = Texts(std::vector<std::string>{"a", "b"});
  ExfilRuleEvent e2 = e1;
  e2.CreatedBy = "someone";
  e2.LastUpdated = 7;
  // The filter is absent in e1 and an empty list here, and the two must compare equal, just as
  // both bookkeeping fields must be ignored.
  e2.Filters.Tags = Texts(std::vector<std::string>{});
  EXPECT_TRUE(e1.EqualsContent(e2)) << "bookkeeping and absent-as-empty filters";
  ExfilRuleEvent e3 = e1;
  e3.Events = Texts(std::vector<std::string>{"b", "a"});
  EXPECT_FALSE(e1.EqualsContent(e3)) << "order matters";
  // Events are stricter than filters: null and an empty list are different contents, in line with
  // the null that an absent list is sent as.
  ExfilRuleEvent none, empty;
  empty.Events = Texts(std::vector<std::string>{});
  EXPECT_FALSE(none.EqualsContent(empty)) << "absent events differ from empty";

  // A watch's path follows the looser rule, absent being equal to empty, and so do a YARA rule's
  // sources below.
  ExfilRuleWatch w1, w2;
  w2.Path = Texts(std::vector<std::string>{});
  EXPECT_TRUE(w1.EqualsContent(w2));

  YaraRule y1, y2;
  y2.Sources = Texts(std::vector<std::string>{});
  y2.Author = "x";
  EXPECT_TRUE(y1.EqualsContent(y2));
  // Only author and update time differ, and neither is part of a source's content.
  YaraSource s1{.Author = "a", .Source = "s", .Content = "c", .LastUpdated = 1};
  YaraSource s2{.Author = "b", .Source = "s", .Content = "c", .LastUpdated = 2};
  EXPECT_TRUE(s1.EqualsContent(s2));

  IntegrityRule r;
  r.Filters.Tags = Texts(std::vector<std::string>{"t"});
  // WithTags returns a changed copy with the new tags after the old ones; the last check makes
  // sure that the rule it was called on keeps its single tag.
  const IntegrityRule r2 = r.WithTags({"u", "v"});
  EXPECT_EQ(r2.Filters.Tags, (Texts(std::vector<std::string>{"t", "u", "v"})));
  EXPECT_EQ(r.Filters.Tags, (Texts(std::vector<std::string>{"t"})));
}

TEST_F(ConfigResourcesTest, YaraListSourcesFetchesLiteralContent) {
  bool failContent = false;
  // The handler captures the flag by reference, so flipping it later changes the answer to content
  // requests while the listing still succeeds.
  platform_.On([&](const Request& r) {
    const std::string doc = ServiceDoc(r);
    if (doc.find("list_sources") != std::string::npos) {
      return FakePlatform::JSON(
          200, R"({"lit":{"source":"<literal rules>","by":"u"},"url":{"source":"https://x"}})");
    }
    if (failContent) return FakePlatform::JSON(403, R"({"error":"denied"})");
    return FakePlatform::JSON(200, R"({"content":"rule a {}\n"})");
  });
  auto sources = org_->YaraListSources();
  ASSERT_TRUE(sources) << sources.error().Text();
  // The listing holds only a marker for literal rules, so the client asks again for the text, puts
  // it in Content and clears Source. The entry with a URL keeps its Source and gets no Content.
  EXPECT_EQ(sources->at("lit").Content, "rule a {}\n");
  EXPECT_EQ(sources->at("lit").Source, "");
  EXPECT_EQ(sources->at("url").Source, "https://x");
  EXPECT_EQ(sources->at("url").Content, "");

  failContent = true;
  // One failed content request fails the whole listing, so a caller never takes a source with
  // missing text for a complete one.
  auto failed = org_->YaraListSources();
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Text().find("denied"), std::string::npos);
}

// Set booleans and numbers are written as texts, "true" and "30", and unset fields are left out.
// JSON keeps the record's field order while YAML sorts its keys, so the two expected texts list
// the fields differently.
TEST(OutputConfigTest, FormsOfTheRecord) {
  OutputConfig o;
  o.Module = "s3";
  o.Type = "event";
  EXPECT_EQ(base::ToJSON(o), R"({"module":"s3","type":"event"})");
  EXPECT_EQ(base::ToYAML(o), "module: s3\ntype: event\n");
  o.TLS = true;
  o.SecondsPerFile = 30;
  EXPECT_EQ(base::ToJSON(o),
            R"({"module":"s3","type":"event","is_tls":"true","sec_per_file":"30"})");
  EXPECT_EQ(base::ToYAML(o), "is_tls: \"true\"\nmodule: s3\nsec_per_file: \"30\"\ntype: event\n");

  // Blank texts read as unset, even '  ' for a boolean. "for" supplies the type only when "type"
  // is absent; with both given, "type" wins.
  struct Case {
    const char* yaml;
    std::string json;
  } cases[] = {
      {"module: m\ntype: t\nsec_per_file: ''\nis_tls: '  '\nsample_rate: ''\n",
       R"({"module":"m","type":"t"})"},
      {"module: m\nfor: audit\n", R"({"module":"m","type":"audit"})"},
      {"module: m\nfor: audit\ntype: event\n", R"({"module":"m","type":"event"})"},
      {"module: m\ntype: t\nis_tls: 'true'\nsec_per_file: '30'\n",
       R"({"module":"m","type":"t","is_tls":"true","sec_per_file":"30"})"},
  };
  for (const Case& c : cases) {
    OutputConfig read;
    auto r = base::FromYAML(c.yaml, read);
    ASSERT_TRUE(r) << c.yaml << r.error().Text();
    EXPECT_EQ(base::ToJSON(read), c.json) << c.yaml;
  }
  OutputConfig a, b;
  a.Name = "a";
  b.Name = "b";
  EXPECT_FALSE(a.Equals(b));
}

TEST_F(ConfigResourcesTest, OutputsReadThePlatformsListing) {
  std::string answer = std::string(R"({")") + kOID +
                       R"(":{"o1":{"name":"o1","module":"s3","type":"x","for":"event",)"
                       R"("is_tls":"","sec_per_file":"10","bucket":""},"o2":{"module":"m"}}})";
  platform_.On([&](const Request&) { return FakePlatform::JSON(200, answer); });
  auto outputs = org_->Outputs();
  ASSERT_TRUE(outputs) << outputs.error().Text();
  // Here "for" wins over "type", the reverse of reading a document: "event" replaces "x". The
  // empty "is_tls" and "bucket" vanish instead of being read as values.
  EXPECT_EQ(base::ToJSON(outputs->at("o1")),
            R"({"name":"o1","module":"s3","type":"event","sec_per_file":"10"})");
  EXPECT_EQ(outputs->at("o2").Type, "") << "the type is the listing's \"for\"";

  // The handler reads answer by reference, so this changes the next reply. A listing without this
  // organization's id is an error, not an empty set of outputs.
  answer = R"({"another-org":{}})";
  auto missing = org_->Outputs();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrResourceNotFound));
}

TEST_F(ConfigResourcesTest, ResourcesAndExtensions) {
  std::string answer = R"({"resources":{"api":["x","x","y"]}})";
  platform_.On([&](const Request&) { return FakePlatform::JSON(200, answer); });
  auto res = org_->Resources();
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->at("api"), (std::set<std::string>{"x", "y"}));
  answer = R"({"other":{}})";
  auto missing = org_->Resources();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "resources: expected key 'resources' is missing from response");

  ResourcesByCategory cats;
  cats.AddToCategory("c", "a");
  cats.RemoveFromCategory("c", "a");
  // Removing the last name leaves the category in place with an empty set. GetForCategory creates
  // a category it does not find, which the count of "new" confirms.
  EXPECT_TRUE(cats.at("c").empty());
  EXPECT_TRUE(cats.GetForCategory("new").empty());
  EXPECT_EQ(cats.count("new"), 1u);

  answer = "{}";
  const size_t before = platform_.Count();
  ASSERT_TRUE(org_->SubscribeToExtension("ext/a b"));
  // The extension name has to stay one path segment, so its slash is sent as %2F and its space as
  // %20.
  EXPECT_EQ(platform_.Requests().back().Target,
            std::string("/v1/orgs/") + kOID + "/subscription/extension/ext%2Fa%20b");
  // A name of ".." would act as a step up the path, so it is refused before anything is sent; the
  // count has grown only by the subscription above.
  EXPECT_FALSE(org_->UnsubscribeFromExtension(".."));
  EXPECT_EQ(platform_.Count(), before + 1);
  ASSERT_TRUE(org_->ResourceSubscribe("n", "c"));
  EXPECT_EQ(FakePlatform::Form(platform_.Requests().back()),
            (net::Values{{"res_cat", {"c"}}, {"res_name", {"n"}}}));
}

}  // namespace
}  // namespace halvora
