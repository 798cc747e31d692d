// The vulnerability and feedback handles against the stateful stand-ins: the extension requests
// they send, and the channel changes made on the feedback configuration record.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "lib/halvora/feedback.h"
#include "lib/halvora/hive.h"
#include "lib/halvora/platform_standin.h"
#include "lib/halvora/sync_test_util.h"
#include "lib/halvora/vulnerability.h"

namespace halvora {
namespace {

using testing::ConfigStandIn;
using testing::JSONObject;

// A missing key and a key without values both give an empty text, so a test that cares about
// absence has to ask contains instead.
std::string first(const net::Values& v, const std::string& key) {
  const auto it = v.find(key);
  return it == v.end() || it->second.empty() ? std::string() : it->second[0];
}

// JSON text with sorted keys, so that comparisons ignore member order and failures read well.
std::string canonValue(const base::Value& v) { return base::WriteJSON(base::SortedKeys(v)); }
// Text that does not parse records a failure without stopping the test, and the empty result then
// goes into the caller's comparison.
std::string canon(std::string_view json) {
  auto v = base::ParseJSON(json);
  EXPECT_TRUE(v) << json;
  return v ? canonValue(*v) : std::string();
}
// Only for records that do hold channels under data; the malformed ones are examined through
// ListChannels instead.
std::string channelsOf(const base::Object& record) {
  return canonValue(record.at("data").as_object().at("channels"));
}

class ExtensionHandles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The extensions answer every request with the same reply; the hive stays the stand-in's.
    platform.Refuse([this](const ConfigStandIn::Call& c) -> std::optional<ConfigStandIn::Reply> {
      // Returning nothing lets the request through to the platform. The reply is read when a
      // request arrives, so a test may change extensionReply after this setup.
      if (c.Path.size() != 3 || c.Path[0] != "extension") return std::nullopt;
      return extensionReply;
    });
  }

  // The extension requests made, in order.
  std::vector<ConfigStandIn::Call> extensionCalls() const {
    std::vector<ConfigStandIn::Call> out;
    for (const auto& c : platform.Calls()) {
      // The emptiness check has to come before the first segment is read.
      if (!c.Path.empty() && c.Path[0] == "extension") out.push_back(c);
    }
    return out;
  }
  size_t hiveWrites() const {
    size_t n = 0;
    // The condition counts as 0 or 1. Reads of the hive are left out, so zero means that an
    // operation stopped before changing anything.
    for (const auto& c : platform.Calls()) n += c.Path[0] == "hive" && c.Method == "POST";
    return n;
  }

  // Goes straight into the state without a request, so seeding neither appears in the log nor
  // counts as a hive write, and the record keeps the entity tag given in the text.
  void storeConfig(const std::string& json) {
    platform.With([&](ConfigStandIn::State& s) {
      s.Hives["extension_config"]["ext-feedback"] = JSONObject(json);
    });
  }
  base::Object storedConfig() {
    // The lambda returns by value, so the caller gets a copy made under the lock and later writes
    // do not alter it.
    return platform.With(
        [](ConfigStandIn::State& s) { return s.Hives["extension_config"]["ext-feedback"]; });
  }

  ConfigStandIn platform{testing::kSyncOID};
  // The number is 2^64-1, which a double cannot hold, so a reply that lost precision on its way
  // would be noticed.
  ConfigStandIn::Reply extensionReply{200, R"({"ok":true,"n":18446744073709551615})"};
  std::shared_ptr<Organization> org = testing::Connect(platform);
};

// One operation and the request it must produce. A null data means that the expected text is built
// at run time and is looked up by name in withOptions, so the name must match there exactly.
struct Sent {
  const char* name;
  std::function<base::Expected<Dict>(Organization&)> call;
  const char* extension;
  const char* action;
  const char* data;
};

TEST_F(ExtensionHandles, EachOperationSendsItsActionAndOnlyTheKeysItAdmits) {
  // Every option is set, and the booleans include false values: an option set to false must still
  // be sent, unlike one left unset.
  QueryOptions all;
  all.Cursor = "c1";
  all.Limit = 5;
  all.SortBy = "score";
  all.SortAsc = false;
  all.Filters = std::map<std::string, std::vector<std::string>>{{"severity", {"high", "low"}}};
  // An empty dictionary is present, not absent, so it goes out as {}.
  all.Search = Dict::Empty();
  all.IncludeTags = true;
  all.IncludeEnrichment = false;
  all.FilterViaState = true;
  const std::string shared =
      R"("cursor":"c1","limit":5,"sort_by":"score","sort_asc":false,)"
      R"("filters":{"severity":["high","low"]},"search":{},"filter_via_state":true)";
  // This text and the next lack their closing brace so that a case can append its own keys. They
  // differ in include_enrichment, which some operations drop even when the caller sets it.
  const std::string both = "{" + shared + R"(,"include_tags":true,"include_enrichment":false)";
  const std::string tagsOnly = "{" + shared + R"(,"include_tags":true)";

  FindingResolution bare;  // an empty scope is still sent, a zero case number is not
  // The counterpart with every field filled, to show that each one reaches its own key.
  FindingResolution full{"package", "fp", "CVE-1", "openssl", "sid-1", "accepted", "2030", 42};
  // The empty denied content is present and is sent as {}, while the trailing {} is an absent
  // dictionary and its key is left out.
  RequestApprovalOptions approval{"c-9",  "pb", Dict(base::Object{{"a", 1}}), Dict::Empty(), 60,
                                  "deny", {}};
  // Empty texts, a zero timeout and an absent dictionary all disappear, leaving only the
  // acknowledged content beside the three required keys.
  RequestAcknowledgementOptions ack{"", "", Dict(base::Object{{"ack", true}}), 0, {}};
  // The timeout of -5 is sent as it stands: zero means unset here, a negative number does not. The
  // empty timeout content is likewise sent as {}.
  RequestQuestionOptions question{"c-1", "", -5, Dict::Empty()};

  // The cases call through lambdas that refer to the option objects above, so those must live
  // until the loop has run. Bare variants show that unset options add no key; CVEPackages shows
  // the narrowest set, without tags, filters, search or filter_via_state.
  const std::vector<Sent> cases = {
      {"QueryCVEs bare", [](Organization& o) { return o.Vulnerability().QueryCVEs(); },
       "ext-vulnerability-reporting", "query_cves", "{}"},
      {"QueryCVEs all", [&](Organization& o) { return o.Vulnerability().QueryCVEs(all); },
       "ext-vulnerability-reporting", "query_cves", nullptr},
      {"GetCVE", [](Organization& o) { return o.Vulnerability().GetCVE("CVE-2", false); },
       "ext-vulnerability-reporting", "query_cve",
       R"({"cve_id":"CVE-2","include_enrichment":false})"},
      {"GetCVE bare", [](Organization& o) { return o.Vulnerability().GetCVE("CVE-2"); },
       "ext-vulnerability-reporting", "query_cve", R"({"cve_id":"CVE-2"})"},
      {"CVEHosts", [&](Organization& o) { return o.Vulnerability().CVEHosts("CVE-3", "", all); },
       "ext-vulnerability-reporting", "query_cve_vuln_hosts", nullptr},
      {"CVEPackages", [&](Organization& o) { return o.Vulnerability().CVEPackages("CVE-4", all); },
       "ext-vulnerability-reporting", "query_cve_vuln_packages",
       R"({"cve":"CVE-4","cursor":"c1","limit":5,"sort_by":"score","sort_asc":false,)"
       R"("include_enrichment":false})"},
      {"QueryEndpoints bare", [](Organization& o) { return o.Vulnerability().QueryEndpoints(); },
       "ext-vulnerability-reporting", "query_endpoints", "{}"},
      {"QueryEndpoints", [&](Organization& o) { return o.Vulnerability().QueryEndpoints(all); },
       "ext-vulnerability-reporting", "query_endpoints", nullptr},
      {"HostPackages",
       [&](Organization& o) { return o.Vulnerability().HostPackages("s/1", true, all); },
       "ext-vulnerability-reporting", "query_host_vuln_packages", nullptr},
      {"HostPackages bare",
       [](Organization& o) { return o.Vulnerability().HostPackages("s1", std::nullopt); },
       "ext-vulnerability-reporting", "query_host_vuln_packages", R"({"sid":"s1"})"},
      {"Dashboard", [](Organization& o) { return o.Vulnerability().Dashboard(false); },
       "ext-vulnerability-reporting", "query_dashboard", R"({"sort_asc":false})"},
      {"Dashboard bare", [](Organization& o) { return o.Vulnerability().Dashboard(); },
       "ext-vulnerability-reporting", "query_dashboard", "{}"},
      {"Scan", [](Organization& o) { return o.Vulnerability().Scan("s1"); },
       "ext-vulnerability-reporting", "scan_packages", R"({"sid":"s1"})"},
      {"SetFindingResolution bare",
       [&](Organization& o) { return o.Vulnerability().SetFindingResolution(bare); },
       "ext-vulnerability-reporting", "set_finding_resolution", R"({"scope":""})"},
      {"SetFindingResolution",
       [&](Organization& o) { return o.Vulnerability().SetFindingResolution(full); },
       "ext-vulnerability-reporting", "set_finding_resolution",
       R"({"scope":"package","fingerprint":"fp","cve":"CVE-1","normalized_package_name":"openssl",)"
       R"("sid":"sid-1","resolution":"accepted","expires_at":"2030","case_number":42})"},
      {"BulkSetFindingResolution bare",
       [](Organization& o) { return o.Vulnerability().BulkSetFindingResolution({}, "", "", 0); },
       "ext-vulnerability-reporting", "bulk_set_finding_resolution", R"({"targets":[]})"},
      {"BulkSetFindingResolution",
       [](Organization& o) {
         // The targets are deliberately out of order: canonical text sorts the keys of objects but
         // keeps list order, so b must still come before a.
         return o.Vulnerability().BulkSetFindingResolution(
             {Dict(base::Object{{"sid", "b"}}), Dict(base::Object{{"sid", "a"}})}, "fixed", "x", 7);
       },
       "ext-vulnerability-reporting", "bulk_set_finding_resolution",
       R"({"targets":[{"sid":"b"},{"sid":"a"}],"resolution":"fixed","expires_at":"x",)"
       R"("case_number":7})"},
      {"ListFindingResolutions bare",
       [](Organization& o) {
         // Four unset options give an empty document, in contrast to the next case.
         return o.Vulnerability().ListFindingResolutions(std::nullopt, std::nullopt, std::nullopt,
                                                         std::nullopt);
       },
       "ext-vulnerability-reporting", "list_finding_resolutions", "{}"},
      {"ListFindingResolutions",
       [](Organization& o) {
         // Here the arguments are optionals, so an empty text, an empty list and a zero count as
         // given and are sent, whereas BulkSetFindingResolution above drops its empty texts and
         // zero.
         return o.Vulnerability().ListFindingResolutions("", std::vector<std::string>{}, "c", 0);
       },
       "ext-vulnerability-reporting", "list_finding_resolutions",
       R"({"scope":"","resolutions":[],"cursor":"c","limit":0})"},
      {"ResetAssetFindings",
       [](Organization& o) { return o.Vulnerability().ResetAssetFindings("s"); },
       "ext-vulnerability-reporting", "reset_asset_findings", R"({"sid":"s"})"},
      {"SnapshotList",
       [](Organization& o) {
         return o.Vulnerability().SnapshotList(30, std::vector<std::string>{"critical"});
       },
       "ext-vulnerability-reporting", "query_daily_snapshots",
       R"({"days":30,"severities":["critical"]})"},
      {"SnapshotList bare",
       [](Organization& o) { return o.Vulnerability().SnapshotList(std::nullopt, std::nullopt); },
       "ext-vulnerability-reporting", "query_daily_snapshots", "{}"},
      {"EPSSHistory", [](Organization& o) { return o.Vulnerability().EPSSHistory("CVE-5", 0); },
       "ext-vulnerability-reporting", "query_epss_history", R"({"cve":"CVE-5","days":0})"},
      {"RequestApproval",
       [&](Organization& o) { return o.Feedback().RequestApproval("ch", "ok?", "case", approval); },
       "ext-feedback", "request_simple_approval",
       R"({"channel":"ch","question":"ok?","feedback_destination":"case","case_id":"c-9",)"
       R"("playbook_name":"pb","approved_content":{"a":1},"denied_content":{},)"
       R"("timeout_seconds":60,"timeout_choice":"deny"})"},
      {"RequestApproval bare",
       [](Organization& o) { return o.Feedback().RequestApproval("", "", ""); }, "ext-feedback",
       "request_simple_approval", R"({"channel":"","question":"","feedback_destination":""})"},
      {"RequestAcknowledgement",
       [&](Organization& o) { return o.Feedback().RequestAcknowledgement("ch", "seen", "d", ack); },
       "ext-feedback", "request_acknowledgement",
       R"({"channel":"ch","question":"seen","feedback_destination":"d",)"
       R"("acknowledged_content":{"ack":true}})"},
      {"RequestQuestion",
       [&](Organization& o) { return o.Feedback().RequestQuestion("ch", "why", "d", question); },
       "ext-feedback", "request_question",
       R"({"channel":"ch","question":"why","feedback_destination":"d","case_id":"c-1",)"
       R"("timeout_seconds":-5,"timeout_content":{}})"},
  };
  // Holds an entry for each case with null data. HostPackages and QueryCVEs admit both include
  // options; CVEHosts and QueryEndpoints admit only the tags.
  const std::map<std::string, std::string> withOptions = {
      {"QueryCVEs all", both + "}"},
      {"CVEHosts", tagsOnly + R"(,"cve":"CVE-3"})"},
      {"QueryEndpoints", tagsOnly + "}"},
      {"HostPackages", both + R"(,"sid":"s/1","rollup_subpackages":true})"},
  };

  for (const Sent& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the requests of connecting and of earlier cases, so that exactly one call can be
    // demanded below.
    platform.ClearLog();
    auto reply = c.call(*org);
    ASSERT_TRUE(reply) << reply.error().Text();
    EXPECT_EQ(reply->at("n").as_uint64(), 18446744073709551615u);  // passed through exactly
    const auto calls = extensionCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].Method, "POST");
    EXPECT_EQ(calls[0].Path[2], c.extension);
    EXPECT_EQ(first(calls[0].Form, "action"), c.action);
    EXPECT_EQ(first(calls[0].Form, "oid"), testing::kSyncOID);
    // The key itself must be missing, which first could not tell from an empty value.
    EXPECT_FALSE(calls[0].Form.contains("impersonator_jwt"));
    // A case with null data and no entry in withOptions makes at throw, so a forgotten expectation
    // cannot pass unnoticed.
    const std::string expected = c.data != nullptr ? c.data : withOptions.at(c.name);
    // As every Dict is written: its keys in order.
    EXPECT_EQ(first(calls[0].Form, "data"), canon(expected));
  }
}

TEST_F(ExtensionHandles, ARefusedRequestNamesTheOperationAndKeepsTheCause) {
  // Must be set before the list below, whose initializers already send the requests.
  extensionReply = {403, R"({"error":"not subscribed"})"};
  // The vulnerability handle puts the action's wire name into its prefix, the feedback handle a
  // phrase of its own for each operation.
  const std::vector<std::pair<base::Expected<Dict>, std::string>> cases = {
      {org->Vulnerability().Scan("s"), "vulnerability scan_packages: "},
      {org->Vulnerability().QueryCVEs(), "vulnerability query_cves: "},
      {org->Feedback().RequestApproval("c", "q", "d"), "failed to request approval: "},
      {org->Feedback().RequestAcknowledgement("c", "q", "d"),
       "failed to request acknowledgement: "},
      {org->Feedback().RequestQuestion("c", "q", "d"), "failed to request question: "},
  };
  for (const auto& [got, prefix] : cases) {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text().substr(0, prefix.size()), prefix);
    EXPECT_NE(got.error().Text().find("not subscribed"), std::string::npos) << got.error().Text();
    // The status survives the added prefix, so callers can still branch on it.
    EXPECT_EQ(got.error().Status(), 403);
  }
}

TEST_F(ExtensionHandles, ChannelsAreReadLeniently) {
  // Missing channels, channels of another kind and missing data all give an empty list instead of
  // an error. In the last record the number and the text are skipped, but every object counts: a
  // channel_type of 7 is not text and reads as empty, giving "ops||", and {} gives "||".
  const std::vector<std::pair<std::string, std::vector<std::string>>> records = {
      {R"({"data":{"other":1},"sys_mtd":{"etag":"e"},"usr_mtd":{}})", {}},
      {R"({"data":{"channels":"slack"},"sys_mtd":{"etag":"e"},"usr_mtd":{}})", {}},
      {R"({"sys_mtd":{"etag":"e"},"usr_mtd":{}})", {}},
      {R"({"data":{"channels":[1,{"name":"ops","channel_type":7},"x",)"
       R"({"name":"sec","channel_type":"slack","output_name":"out"},{}]},)"
       R"("sys_mtd":{"etag":"e"},"usr_mtd":{}})",
       {"ops||", "sec|slack|out", "||"}},
  };
  for (const auto& [record, want] : records) {
    SCOPED_TRACE(record);
    storeConfig(record);
    auto got = org->Feedback().ListChannels();
    ASSERT_TRUE(got) << got.error().Text();
    std::vector<std::string> seen;
    for (const FeedbackChannel& c : *got) {
      // Joining the three fields lets one comparison cover them and shows which field is empty.
      seen.push_back(c.Name + "|" + c.ChannelType + "|" + c.OutputName);
    }
    EXPECT_EQ(seen, want);
  }
}

TEST_F(ExtensionHandles, AMissingConfigurationFailsEveryChannelOperationWithoutAWrite) {
  const std::string prefix = "failed to read feedback config: ";
  // Nothing has been stored, so each operation's initial read finds no record; adding does not
  // start a new one.
  const std::vector<base::Error> errors = {org->Feedback().ListChannels().error(),
                                           org->Feedback().AddChannel("a", "slack", "").error(),
                                           org->Feedback().RemoveChannel("a").error()};
  for (const base::Error& e : errors) {
    EXPECT_EQ(e.Text().substr(0, prefix.size()), prefix);
    EXPECT_NE(e.Text().find("RECORD_NOT_FOUND"), std::string::npos) << e.Text();
    EXPECT_EQ(e.Status(), 404);
  }
  EXPECT_EQ(hiveWrites(), 0u);
  // Counting writes shows that none was sent; this shows that the hive also holds no record
  // afterwards.
  EXPECT_TRUE(
      platform.With([](ConfigStandIn::State& s) { return s.Hives["extension_config"]; }).empty());
}

TEST_F(ExtensionHandles, AddingAChannelKeepsTheRestOfTheRecord) {
  // The record mixes a proper channel, a bare text, a sibling of channels and user metadata, so
  // that anything lost in the read and write-back shows.
  storeConfig(
      R"({"data":{"channels":[{"name":"ops","channel_type":"email"},"legacy"],"theme":"dark"},)"
      R"("sys_mtd":{"etag":"e0"},)"
      R"("usr_mtd":{"enabled":true,"expiry":99,"tags":["t"],"comment":"c",)"
      R"("ui_actions":[{"label":"l","location":"x"}]}})");

  // The name alone makes a duplicate: the new type differs from the stored one, yet the change is
  // refused after the read and before any write.
  auto dup = org->Feedback().AddChannel("ops", "slack", "");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Text(), R"(channel "ops" already exists)");
  EXPECT_EQ(hiveWrites(), 0u);

  // Names are compared with case, so Ops may stand beside ops. Its empty output name is left out
  // of the stored entry instead of being kept as an empty text.
  auto added = org->Feedback().AddChannel("Ops", "slack", "");
  ASSERT_TRUE(added) << added.error().Text();
  // The result describes the record that was written, not the channel added to it.
  EXPECT_EQ(added->Name, "ext-feedback");
  // Works on what the previous call stored, so it must read the record afresh to pass the tag
  // check.
  auto again = org->Feedback().AddChannel("sec", "teams", "out-1");
  ASSERT_TRUE(again) << again.error().Text();

  const base::Object stored = storedConfig();
  // Existing entries keep their order and new ones go to the end; the bare text "legacy" is
  // carried along although it is no channel.
  EXPECT_EQ(channelsOf(stored),
            canon(R"([{"name":"ops","channel_type":"email"},"legacy",)"
                  R"({"name":"Ops","channel_type":"slack"},)"
                  R"({"name":"sec","channel_type":"teams","output_name":"out-1"}])"));
  EXPECT_EQ(stored.at("data").as_object().at("theme").as_string(), "dark");
  // Only what a person sets goes back: the user-interface actions are not sent.
  EXPECT_EQ(canonValue(stored.at("usr_mtd")),
            canon(R"({"enabled":true,"expiry":99,"tags":["t"],"comment":"c"})"));
  // Each write carried the entity tag its own read saw.
  std::vector<std::string> etags;
  for (const auto& c : platform.Calls()) {
    if (c.Path[0] == "hive" && c.Method == "POST") etags.push_back(first(c.Form, "etag"));
  }
  // The first write carries the seeded tag. That write gave the record a new tag, so the second
  // must not send e0 again.
  ASSERT_EQ(etags.size(), 2u);
  EXPECT_EQ(etags[0], "e0");
  EXPECT_NE(etags[1], "e0");
}

TEST_F(ExtensionHandles, RemovingAChannelRemovesEveryEntryOfThatName) {
  // Both entries named a differ in type, and the entries without a usable name serve the last step
  // of the test.
  storeConfig(R"({"data":{"channels":[{"name":"a"},{"name":"b"},5,{"name":"a","channel_type":"x"},)"
              R"({"channel_type":"nameless"},{"name":3}]},"sys_mtd":{"etag":"e0"},"usr_mtd":{}})");

  // The quote inside the name shows that the message escapes it.
  auto missing = org->Feedback().RemoveChannel("c\"d");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), R"(channel "c\"d" not found)");
  EXPECT_EQ(hiveWrites(), 0u);

  // One call removes both entries and leaves the others in their order, including the bare 5.
  ASSERT_TRUE(org->Feedback().RemoveChannel("a"));
  EXPECT_EQ(channelsOf(storedConfig()),
            canon(R"([{"name":"b"},5,{"channel_type":"nameless"},{"name":3}])"));
  // The empty name matches the entries without a name that is text.
  ASSERT_TRUE(org->Feedback().RemoveChannel(""));
  // Both the entry without a name and the one whose name is the number 3 are gone. The 5 stays
  // because it is not an object and so has no name to match.
  EXPECT_EQ(channelsOf(storedConfig()), canon(R"([{"name":"b"},5])"));
}

// A channel change racing another writer on the platform stand-in, which keeps the hive's
// records and their entity tags: the other write lands between the change's read and its
// write, so the tag the change read is stale by the time it writes.
TEST(FeedbackChannels, AChannelChangeRacingAnotherWriterGetsTheHivesRefusal) {
  testing::PlatformStandin platform;
  auto org = platform.Org();
  auto hiveWrites = [&] {
    size_t n = 0;
    for (const auto& r : platform.Requests()) {
      // Segments puts hive second, whereas the Path used in the fixture above has it first.
      n += r.Method == "POST" && testing::PlatformStandin::Segments(r).at(1) == "hive";
    }
    return n;
  };
  // Reads the record anew at each call, so it shows the state at the moment of the check.
  auto stored = [&] { return channelsOf(platform.HiveRecord("extension_config", "ext-feedback")); };
  platform.PutHiveRecord("extension_config", "ext-feedback",
                         R"({"data":{"channels":[{"name":"a"}]},"usr_mtd":{}})");
  const std::string racer = R"({"data":{"channels":[{"name":"a"},{"name":"z"}]},"usr_mtd":{}})";
  // Wrapping both lambdas in std::function gives them one type, which the braced list needs.
  for (auto change : {std::function([&] { return org->Feedback().AddChannel("b", "x", ""); }),
                      std::function([&] { return org->Feedback().RemoveChannel("a"); })}) {
    // The race is arranged anew for each change. On the second pass the record already equals the
    // racer's text, so only the entity tag, not the content, can betray the other write.
    platform.RaceHiveWrite("extension_config", "ext-feedback", racer);
    const size_t before = hiveWrites();
    auto got = change();
    // A success holds no error to inspect, so the pass is recorded as failed and the loop goes on
    // to the next change.
    if (got) {
      ADD_FAILURE() << "a stale write succeeded";
      continue;
    }
    EXPECT_NE(got.error().Text().find("ETAG_MISMATCH"), std::string::npos) << got.error().Text();
    // Exactly one more write: the refusal is handed to the caller, with no fresh read and second
    // attempt that might overwrite the other writer's work.
    EXPECT_EQ(hiveWrites(), before + 1) << "not repeated";
    EXPECT_EQ(stored(), canon(R"([{"name":"a"},{"name":"z"}])")) << "the other write stands";
  }
  // Unraced, the same change goes through on the tag it read.
  ASSERT_TRUE(org->Feedback().RemoveChannel("z"));
  // The z removed here came from the racing write, so the change built on that writer's result.
  EXPECT_EQ(stored(), canon(R"([{"name":"a"}])"));
}

}  // namespace
}  // namespace halvora
