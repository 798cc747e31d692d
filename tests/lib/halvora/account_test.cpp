// The account resources: billing, groups, users, API keys, ingestion keys and the organization
// extras, against the platform stand-in over TLS on loopback.
#include <gtest/gtest.h>

#include <limits>
#include <sstream>

#include "base/compress.h"
#include "base/encoding.h"
#include "lib/halvora/billing.h"
#include "lib/halvora/client.h"
#include "lib/halvora/groups.h"
#include "lib/halvora/org_extras.h"
#include "lib/halvora/organization.h"
#include "lib/halvora/organization_ext.h"
#include "lib/halvora/platform_standin.h"
#include "lib/halvora/users.h"

namespace halvora {
namespace {

using testing::PlatformStandin;
using testing::Reply;
using Request = nettest::TestRequest;

// Fills the {} in the expected invoice targets.
constexpr const char* kOID = PlatformStandin::kOID;

class Account : public ::testing::Test {
 protected:
  PlatformStandin platform;
  // Built from platform, so it must stay declared after it: members are initialized in order of
  // declaration and destroyed in reverse, which also keeps the platform alive as long as this
  // member.
  std::shared_ptr<Organization> org = platform.Org();

  // Gives the same body with status 200 to whatever is asked, until another handler is set. The
  // body is captured by value because the handler outlives this call.
  void answer(std::string body) {
    platform.On([body](const Request&) { return Reply{200, body}; });
  }
  // Returns a copy, which later requests do not change. At least one request must have been made,
  // as back() needs an element.
  Request last() const { return platform.Requests().back(); }
};

// Ids that would add a level or start a query, and ids that name nothing or climb out. The
// platform holds the groups, error records and sensors that the ids name, and beside them
// those that a wrongly built path would reach instead ("a" for "a/b", "x" for "x?y"): the
// request names exactly the id given, and the others stay as they were.
TEST_F(Account, HostileIdsStayOneSegmentAndHollowOnesAreNeverSent) {
  // Sets up the named resources together with their neighbours. It runs again before each call in
  // the table, because the delete cases remove what the next case needs.
  auto seed = [this] {
    for (const char* id : {"a", "x", "a/b", "x?y"}) {
      platform.AddGroup(id, fmt::format("group {}", id));
      platform.AddOrgError(id, fmt::format("error {}", id));
      platform.AddSensor(id, fmt::format("host {}", id));
    }
  };
  // What the platform holds under the ids that a wrong path would reach.
  auto neighbours = [this] {
    std::string out;
    std::istringstream lines(platform.AccountState() + platform.State());
    for (std::string line; std::getline(lines, line);) {
      // Drops the lines that mention the two ids under test, since those may change. What is left
      // covers "a" and "x", which a path cut at the slash or the question mark would hit.
      if (line.find("a/b") == std::string::npos && line.find("x?y") == std::string::npos) {
        out += line + "\n";
      }
    }
    return out;
  };
  Client& client = org->client();
  using Op = std::function<base::Expected<void>(const std::string& id)>;
  struct Case {
    const char* what;
    Op op;
    const char* method;
    const char* pathOf;  // the path for the id "a/b", with {} where the id goes
    size_t idAt;         // the path segment (from "v1") that must read as the id
  };
  // Throws the result away but keeps the error, so calls with different result types fit the one
  // Op signature.
  auto ignore = [](auto r) -> base::Expected<void> {
    if (!r) return r.error();
    return {};
  };
  // The segment index counts from v1 as 0: in /v1/groups/{} the id is segment 2, and behind an
  // organization id, as in /v1/errors/.../{}, it is segment 3.
  const Case cases[] = {
      {"group delete", [&](const std::string& id) { return client.GetGroup(id).Delete(); },
       "DELETE", "/v1/groups/{}", 2},
      {"group info", [&](const std::string& id) { return ignore(client.GetGroup(id).GetInfo()); },
       "GET", "/v1/groups/{}", 2},
      {"group member",
       [&](const std::string& id) { return client.GetGroup(id).AddMember("m@x", false); }, "POST",
       "/v1/groups/{}/users", 2},
      {"group logs", [&](const std::string& id) { return ignore(org->GetGroupLogs(id)); }, "GET",
       "/v1/groups/{}/logs", 2},
      {"sensor data",
       [&](const std::string& id) { return ignore(org->GetTimeWhenSensorHasData(id, 0, 60)); },
       "GET", "/v1/insight/7e41e07b-c44c-43a3-b78d-41f34204789d/{}/overview", 3},
      {"org error", [&](const std::string& id) { return org->DismissOrgError(id); }, "DELETE",
       "/v1/errors/7e41e07b-c44c-43a3-b78d-41f34204789d/{}", 3},
  };
  seed();
  const std::string untouched = neighbours();
  for (const Case& c : cases) {
    // The first two ids must be sent in encoded form; the empty one and the two dot segments must
    // be refused.
    for (const char* id : {"a/b", "x?y", "", ".", ".."}) {
      SCOPED_TRACE(fmt::format("{} {:?}", c.what, id));
      seed();
      const size_t before = platform.Total();
      auto r = c.op(id);
      // The slash becomes %2F and the question mark %3F. For the three refused ids the string is
      // built too but not looked at.
      const std::string want =
          fmt::format(fmt::runtime(c.pathOf), std::string(id) == "a/b" ? "a%2Fb" : "x%3Fy");
      if (std::string(id) == "a/b" || std::string(id) == "x?y") {
        ASSERT_TRUE(r) << r.error().Text();
        ASSERT_EQ(platform.Total(), before + 1);
        EXPECT_EQ(last().Method, c.method);
        // Checks the path as it was sent, still encoded; the segments below are compared with the
        // plain id, so both the encoding and its reading back are covered.
        EXPECT_EQ(PlatformStandin::PathOf(last()), want);
        const auto segments = PlatformStandin::Segments(last());
        ASSERT_GT(segments.size(), c.idAt);
        EXPECT_EQ(segments[c.idAt], id) << "the platform reads the id given";
      } else {
        // A refusal has to come from the client itself: the error is of the invalid kind, and the
        // platform's request count stays where it was.
        ASSERT_FALSE(r) << "sent the id";
        EXPECT_EQ(r.error().Kind(), base::ErrorKind::kInvalid);
        EXPECT_EQ(platform.Total(), before);
      }
      EXPECT_EQ(neighbours(), untouched) << "another resource changed";
    }
  }

  // The calls that change something changed what the id names: the table holds for the ids,
  // not for calls that do nothing.
  seed();
  // Three changes on ids whose neighbours would show a mistake: had the slash split the path, the
  // delete could have reached group "a", which must still be listed below.
  ASSERT_TRUE(client.GetGroup("x?y").AddMember("m@x", false));
  ASSERT_TRUE(client.GetGroup("a/b").Delete());
  ASSERT_TRUE(org->DismissOrgError("a/b"));
  EXPECT_EQ(platform.AccountState(),
            "group a group a members [] owners [] perms []\n"
            "group x group x members [] owners [] perms []\n"
            "group x?y group x?y members [m@x] owners [] perms []\n"
            "error a: error a\n"
            "error x: error x\n"
            "error x?y: error x?y\n");
  auto info = client.GetGroup("x?y").GetInfo();
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->Name, "group x?y");
  EXPECT_EQ(info->Members, (std::vector<std::string>{"m@x"}));
  auto data = org->GetTimeWhenSensorHasData("a/b", 0, 3600);
  ASSERT_TRUE(data) << data.error().Text();
  EXPECT_EQ(data->Timestamps, (std::vector<int64_t>{0, 3600}));
  EXPECT_FALSE(client.GetGroup("a/b").GetInfo()) << "deleted";
}

TEST_F(Account, InvoiceArgumentsAreCheckedFirstAndTheFormatStaysOneValue) {
  // The number is 2^64 - 1, which fits neither a signed 64-bit integer nor a double without loss,
  // so it shows whether the reply's numbers are kept exact.
  answer(R"({"url":"https://billing.example/i.pdf","n":18446744073709551615})");
  struct Case {
    // A case has either an error or a target. The year is checked before the month, so 1999 with
    // month 13 complains of the year. The years 2000 and 3000 are still accepted, and months are
    // padded to two digits: January gives 2000/01.
    int year, month;
    std::string format, error, target;
  } cases[] = {
      {1999, 3, "", "invalid year: 1999", ""},
      {1999, 13, "", "invalid year: 1999", ""},
      {3001, 1, "", "invalid year: 3001", ""},
      {2024, 13, "", "invalid month: 13 (must be 1-12)", ""},
      {2024, 0, "", "invalid month: 0 (must be 1-12)", ""},
      {2000, 1, "", "", "/v1/orgs/{}/billing/invoice/2000/01"},
      {3000, 12, "", "", "/v1/orgs/{}/billing/invoice/3000/12"},
      {2024, 3, "pdf", "", "/v1/orgs/{}/billing/invoice/2024/03?format=pdf"},
      {2024, 3, "pdf&x=1", "", "/v1/orgs/{}/billing/invoice/2024/03?format=pdf%26x%3D1"},
  };
  for (const Case& c : cases) {
    const size_t before = platform.Total();
    auto r = org->GetBillingInvoiceURL(c.year, c.month, c.format);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.year << "/" << c.month;
      EXPECT_EQ(r.error().Text(), c.error);
      EXPECT_EQ(platform.Total(), before) << "sent despite the error";
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    // The whole target is compared, query included. The format "pdf&x=1" must arrive as
    // pdf%26x%3D1; unescaped, it would add a second parameter x.
    EXPECT_EQ(last().Target, fmt::format(fmt::runtime(c.target), kOID));
    EXPECT_EQ(r->at("n").as_uint64(), std::numeric_limits<uint64_t>::max()) << "kept exact";
  }
}

TEST_F(Account, FormsRepeatOrJoinListsAndSendFlagsOnlyWhenSet) {
  // One reply serves all the calls of the table: it carries the success flag, the role and the key
  // fields together.
  answer(R"({"success":true,"role":"","api_key":"secret-1","key_hash":"h1"})");
  Group g = org->client().GetGroup("g1");
  struct Case {
    const char* what;
    std::function<bool()> op;
    const char* method;
    // Maps a field name to its list of values, which tells the two list styles apart: permissions
    // of a group are two values, {"a.get", "b.set"}, while those of an API key are the single
    // value "a.get,b.set".
    net::Values form;
  } cases[] = {
      {"set permissions",
       [&] {
         return bool(g.SetPermissions({"a.get", "b.set"}));
       },
       "POST",
       {{"perm", {"a.get", "b.set"}}}},
      {"member with invite",
       [&] { return bool(g.AddMember("m@x", true)); },
       "POST",
       {{"invite_missing", {"true"}}, {"member_email", {"m@x"}}}},
      {"owner without invite",
       [&] { return bool(g.AddOwner("o@x", false)); },
       "POST",
       {{"member_email", {"o@x"}}}},
      {"remove member",
       [&] { return bool(g.RemoveMember("m@x")); },
       "DELETE",
       {{"member_email", {"m@x"}}}},
      {"remove org", [&] { return bool(g.RemoveOrg("o2")); }, "DELETE", {{"oid", {"o2"}}}},
      {"api key",
       [&] {
         return bool(org->CreateAPIKey("k", {"a.get", "b.set"}));
       },
       "POST",
       {{"key_name", {"k"}}, {"perms", {"a.get,b.set"}}}},
      {"api key without rights",
       [&] { return bool(org->CreateAPIKeyWithOptions("k", {}, "10.0.0.0/8")); },
       "POST",
       {{"allowed_ip_range", {"10.0.0.0/8"}}, {"key_name", {"k"}}}},
      {"delete api key",
       [&] { return bool(org->DeleteAPIKey("h1")); },
       "DELETE",
       {{"key_hash", {"h1"}}}},
      {"user without role",
       [&] { return bool(org->AddUser("u@x", false, "")); },
       "POST",
       {{"email", {"u@x"}}, {"role", {""}}}},
      {"user with invite",
       [&] { return bool(org->AddUser("u@x", true, "Operator")); },
       "POST",
       {{"email", {"u@x"}}, {"invite_missing", {"true"}}, {"role", {"Operator"}}}},
      {"user role",
       [&] { return bool(org->SetUserRole("u@x", "Viewer")); },
       "PUT",
       {{"email", {"u@x"}}, {"role", {"Viewer"}}}},
      {"remove permission",
       [&] { return bool(org->RemoveUserPermission("u@x", "p")); },
       "DELETE",
       {{"email", {"u@x"}}, {"perm", {"p"}}}},
  };
  // The form is compared as a whole, so a field that should have been left out fails as well. An
  // invite flag of false and an empty permission list send nothing, but an empty role is sent as
  // an empty value.
  for (const Case& c : cases) {
    ASSERT_TRUE(c.op()) << c.what;
    EXPECT_EQ(last().Method, c.method) << c.what;
    EXPECT_EQ(PlatformStandin::FormOf(last()), c.form) << c.what;
    EXPECT_EQ(last().Headers.Get("Content-Type").value_or(""), "application/x-www-form-urlencoded")
        << c.what;
  }
  // The front request is the first row of the table, the group permissions; moving that row would
  // break this check.
  EXPECT_EQ(PlatformStandin::PathOf(platform.Requests().front()), "/v1/groups/g1/permissions");
  auto key = org->CreateAPIKey("k", {});
  ASSERT_TRUE(key);
  EXPECT_EQ(key->Key, "secret-1");
  EXPECT_EQ(key->KeyHash, "h1");
}

TEST_F(Account, RepliesAreUnwrappedAndReshaped) {
  // Picks the reply by path, since this test calls many resources in turn. Several replies carry
  // values that contradict the request or their own key, to show which side wins.
  platform.On([](const Request& r) {
    const std::string path = PlatformStandin::PathOf(r);
    // The ingestion path ends in "_keys", not "/keys", so it does not match here and reaches its
    // own branch.
    if (path.ends_with("/keys")) {
      return Reply{200, R"({"api_keys":{"h1":{"key_hash":"other","name":"ci",)"
                        R"("priv":["a.get"],"by":"me","created_at":1700000000}}})"};
    }
    if (path.ends_with("/ingestion_keys")) return Reply{200, R"({"other":{}})"};
    if (path == "/v1/user/orgs") {
      return Reply{200, R"({"orgs":[{"oid":"o1","sensor_online":0},{"oid":"o2"}]})"};
    }
    if (path == "/v1/groups") {
      return Reply{200, R"({"groups":[{"gid":"g1","name":"Ops"}]})"};
    }
    // The trailing slash keeps this apart from the listing at /v1/groups, which is matched exactly
    // above.
    if (path.rfind("/v1/groups/", 0) == 0) {
      return Reply{200, R"({"group":{"group_id":"g1","orgs":[{"org_id":"o1","org_name":"One"}]}})"};
    }
    if (path.rfind("/v1/insight/", 0) == 0) {
      return Reply{200, R"({"sid":"other","start":5,"end":6,"overview":[10,20]})"};
    }
    return Reply{404, "{}"};
  });

  auto keys = org->GetAPIKeys();
  ASSERT_TRUE(keys) << keys.error().Text();
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ(keys->at(0).KeyHash, "h1") << "the listing's key names the key";
  EXPECT_EQ(keys->at(0).Description, "ci");
  EXPECT_EQ(keys->at(0).CreatedBy, "me");
  EXPECT_EQ(keys->at(0).CreatedAt, 1700000000);

  auto ingestion = org->GetIngestionKeys();
  // The reply is a valid object with status 200, but it has no "keys" entry, and that alone makes
  // the call fail.
  ASSERT_FALSE(ingestion);
  EXPECT_EQ(ingestion.error().Text(), "no ingestion keys");

  auto orgs = org->ListUserOrgsWithOptions();
  ASSERT_TRUE(orgs) << orgs.error().Text();
  EXPECT_EQ(last().Target, "/v1/user/orgs") << "no options, no query";
  EXPECT_EQ(orgs->second, 0) << "no total reads as 0";
  ASSERT_EQ(orgs->first.size(), 2u);
  EXPECT_EQ(orgs->first[0].SensorOnline, std::optional<int64_t>(0));
  EXPECT_FALSE(orgs->first[1].SensorOnline) << "absent differs from zero";
  ListUserOrgsOptions o;
  o.Limit = 10;
  o.Fields = {"oid", "name"};
  ASSERT_TRUE(org->ListUserOrgsWithOptions(o));
  // The two field names travel as one value joined by a comma, and options left unset do not
  // appear.
  EXPECT_EQ(PlatformStandin::QueryOf(last()),
            (net::Values{{"fields", {"oid,name"}}, {"limit", {"10"}}}));

  auto groups = org->client().GetGroups();
  ASSERT_TRUE(groups) << groups.error().Text();
  ASSERT_EQ(groups->size(), 1u);
  EXPECT_EQ(groups->at(0).Name, "Ops");
  auto info = org->client().GetGroup("g1").GetInfo();
  ASSERT_TRUE(info) << info.error().Text();
  ASSERT_EQ(info->Orgs.size(), 1u);
  EXPECT_EQ(info->Orgs[0].OrgName, "One");

  // 2592000 seconds are 30 times 86400, the longest span accepted, so the end is 100 + 2592000 =
  // 2592100.
  auto data = org->GetTimeWhenSensorHasData("s1", 100, 100 + 2592000);
  ASSERT_TRUE(data) << data.error().Text();
  EXPECT_EQ(PlatformStandin::QueryOf(last()),
            (net::Values{{"end", {"2592100"}}, {"start", {"100"}}}));
  // The sensor, start and end are those of the call, although the reply says "other", 5 and 6;
  // only the timestamps are taken from the reply.
  EXPECT_EQ(data->SID, "s1");
  EXPECT_EQ(data->Start, 100);
  EXPECT_EQ(data->End, 2592100);
  EXPECT_EQ(data->Timestamps, (std::vector<int64_t>{10, 20}));
}

TEST_F(Account, IngestionKeysNeedTheirEntry) {
  // An empty body counts like an object without the entry: both give the same error rather than an
  // empty set of keys.
  struct Case {
    const char* body;
    bool found;
  } cases[] = {{R"({"keys":{"k1":{"name":"k1"}}})", true}, {R"({"other":{}})", false}, {"", false}};
  for (const Case& c : cases) {
    answer(c.body);
    auto keys = org->GetIngestionKeys();
    if (c.found) {
      ASSERT_TRUE(keys) << keys.error().Text();
      EXPECT_TRUE(keys->contains("k1"));
      continue;
    }
    ASSERT_FALSE(keys) << "\"" << c.body << "\" gave keys";
    EXPECT_EQ(keys.error().Text(), "no ingestion keys");
  }
}

TEST_F(Account, SensorDataSpansOverThirtyDaysAreRefusedBeforeSending) {
  answer("{}");
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    int64_t start, end;
    // A span of exactly 2592000 seconds passes, one second more does not. From the smallest to the
    // largest value, and from -1 to the largest, end minus start does not fit in 64 signed bits,
    // so a plain subtraction cannot be relied on to refuse them. Reversed ranges are sent, even
    // the one whose difference would overflow downwards.
    bool refused;
  } cases[] = {{0, 2592001, true},  {kMin, kMax, true}, {-1, kMax, true},
               {0, 2592000, false}, {500, 100, false},  {kMax, kMin, false}};
  for (const Case& c : cases) {
    const size_t before = platform.Total();
    auto r = org->GetTimeWhenSensorHasData("s1", c.start, c.end);
    EXPECT_EQ(!r, c.refused) << c.start << " to " << c.end;
    // The count shows that a refused span never reached the platform.
    if (c.refused) {
      EXPECT_EQ(r.error().Text(), "time range must be less than 30 days");
      EXPECT_EQ(platform.Total(), before);
    }
  }
}

TEST_F(Account, AvailableExtensionsComeByName) {
  struct Case {
    // In a list, entries without a name or with an empty one are skipped, and of two with the same
    // name the later one stays: "a" ends up with v 4. An object is taken as it is, and an empty
    // body is an empty result. A list item that is no object, or a bare number, is an error.
    std::string body, want;  // empty want: an error
  } cases[] = {
      {"[]", "{}"},
      {R"( [{"name":"a","v":1},{"v":2},{"name":"","v":3},{"name":"a","v":4}] )",
       R"({"a":{"name":"a","v":4}})"},
      {R"({"b":{"x":1}})", R"({"b":{"x":1}})"},
      {"", "{}"},
      {R"([{"name":"a"},5])", ""},
      {"7", ""},
  };
  for (const Case& c : cases) {
    answer(c.body);
    auto r = org->ListAvailableExtensions();
    // Checked before the outcome, because the request is sent in the failing cases too: what fails
    // is the reading of the reply.
    EXPECT_EQ(PlatformStandin::PathOf(last()), "/v1/extension/definition");
    if (c.want.empty()) {
      ASSERT_FALSE(r) << c.body;
      EXPECT_TRUE(r.error().Text().starts_with("failed to list available extensions: "))
          << r.error().Text();
      continue;
    }
    ASSERT_TRUE(r) << c.body << ": " << r.error().Text();
    EXPECT_EQ(base::WriteJSON(r->ToValue()), c.want) << c.body;
  }
}

TEST_F(Account, ExtrasWrapTheirFailures) {
  // Must be set before the table below, whose initializers make the calls.
  platform.On([](const Request&) { return Reply{403, R"({"error":"no"})"}; });
  struct Case {
    // Holds a finished result, not a function: the calls run from top to bottom while the array is
    // built. Arguments are quoted in the error text with inner quotes escaped, as the group id
    // with quotes in it shows.
    base::Expected<Dict> got;
    const char* prefix;
  } cases[] = {
      {org->GetQuotaUsage(), "failed to get quota usage: api error: 403"},
      {org->GetGroupLogs("g \"1\""), R"(failed to get logs for group "g \"1\"": api error: 403)"},
      {org->ResolveARL("[github,x]"), R"(failed to resolve ARL "[github,x]": api error: 403)"},
      {org->RenameOrg("New"), R"(failed to rename org to "New": api error: 403)"},
      {org->ExportSensors(), "failed to export sensors: api error: 403"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.got);
    EXPECT_TRUE(c.got.error().Text().starts_with(c.prefix)) << c.got.error().Text();
    // The wrapping text must not hide the API error: callers can still read the status 403 from
    // the outer one.
    EXPECT_EQ(c.got.error().Status(), 403) << "the cause stays reachable";
  }
  // The last request is the sensor export, because it is the last row of the table; a row added
  // after it would change what is checked here.
  auto exported = platform.Requests().back();
  EXPECT_EQ(exported.Method, "POST");
  EXPECT_EQ(exported.Body, "") << "an export carries no body";
}

// A compressed sensor listing, as the platform sends it.
std::string sensorListing(const std::string& json) {
  // The list is compressed with gzip and then written as Base64 inside a JSON string. The
  // continuation token is empty, so this is a listing of one page.
  return R"({"continuation_token":"","sensors":")" + base::Base64Encode(base::GzipCompress(json)) +
         R"("})";
}

TEST_F(Account, MassTagCountsEachSensorAndFailsOnlyWhenTheListingDoes) {
  platform.On([](const Request& r) {
    // The listing is the only GET; the tag requests use other methods and fall through to the
    // replies below, where only sensor s2 fails.
    if (r.Method == "GET") {
      return Reply{200, sensorListing(R"([{"sid":"s1"},{"sid":"s2"},{"sid":"s3"}])")};
    }
    if (PlatformStandin::PathOf(r) == "/v1/s2/tags") return Reply{500, "{}"};
    return Reply{200, "{}"};
  });
  // The second part of the result is an error of the listing alone. A sensor that fails is counted
  // out and entered in Errors under its id: 3 matched, 2 succeeded, 1 error for s2.
  auto [tagged, err] = org->MassTag("plat == linux", "vip", 3600);
  EXPECT_FALSE(err);
  EXPECT_EQ(tagged.Selector, "plat == linux");
  EXPECT_EQ(tagged.Tag, "vip");
  EXPECT_EQ(tagged.Matched, 3);
  EXPECT_EQ(tagged.Succeeded, 2);
  ASSERT_EQ(tagged.Errors.size(), 1u);
  EXPECT_TRUE(tagged.Errors.contains("s2"));
  // A copy of the most recent request, which is a tag request, so its form can be checked
  // whichever sensor it was for.
  const Request lastTag = last();
  EXPECT_EQ(PlatformStandin::FormOf(lastTag), (net::Values{{"tags", {"vip"}}, {"ttl", {"3600"}}}));

  // The same handler is still in place, so s2 fails here as well and two sensors succeed.
  auto [untagged, untagErr] = org->MassUntag("plat == linux", "vip");
  EXPECT_FALSE(untagErr);
  EXPECT_EQ(untagged.Succeeded, 2);
  EXPECT_EQ(last().Method, "DELETE");

  // A time to live of 0 or less sends none, however far below 0 it is.
  for (const int64_t ttl :
       {int64_t{0}, int64_t{-1}, int64_t{-9223372037}, std::numeric_limits<int64_t>::min()}) {
    // The value -9223372037 is just past what signed 64-bit nanoseconds can hold, about
    // -9223372036.85 seconds, and the smallest integer is far past it. Neither may turn into a
    // positive time on the way.
    auto [again, againErr] = org->MassTag("plat == linux", "vip", ttl);
    EXPECT_FALSE(againErr);
    EXPECT_EQ(PlatformStandin::FormOf(last()), (net::Values{{"tags", {"vip"}}})) << ttl;
  }

  platform.On([](const Request& r) {
    if (r.Method == "GET") return Reply{200, sensorListing("[]")};
    return Reply{200, "{}"};
  });
  // A selector that matches nothing is no failure: the counts are 0 and no error comes back.
  auto [none, noneErr] = org->MassTag("x", "t", 0);
  EXPECT_FALSE(noneErr);
  EXPECT_EQ(none.Matched, 0);
  EXPECT_TRUE(none.Errors.empty());

  // Now the listing itself is refused, so there are no sensors to tag and the error comes back as
  // the second part.
  platform.On([](const Request&) { return Reply{403, R"({"error":"no"})"}; });
  auto [failed, failedErr] = org->MassTag("bad", "t", 0);
  ASSERT_TRUE(failedErr);
  EXPECT_TRUE(failedErr->Text().starts_with(R"(failed to list sensors for selector "bad": )"))
      << failedErr->Text();
  // Even then the first part is filled in with the selector and the tag, so a caller can report
  // what was attempted.
  EXPECT_EQ(failed.Selector, "bad");
  EXPECT_EQ(failed.Tag, "t");
  EXPECT_EQ(failed.Matched, 0);
}

}  // namespace
}  // namespace halvora
