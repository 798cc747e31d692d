/*
 * Runs Organization handles against a fake platform and checks both what the calls return and
 * which requests arrived. A test installs a handler with On, makes a handle with makeOrg, and then
 * reads the fake's request log or count. The handle keeps its site URLs after a successful fetch,
 * so the first tests turn on how many requests were made and on callers overlapping, which the
 * handlers force by sleeping.
 */
#include "lib/halvora/organization.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "lib/halvora/client.h"
#include "lib/halvora/fake_platform.h"
#include "lib/halvora/org_info.h"

namespace halvora {
namespace {

using testing::FakePlatform;
using testing::Reply;
using testing::Request;

constexpr const char* kOID = "7e41e07b-c44c-43a3-b78d-41f34204789d";

// The answer to the site lookup. It leaves out "artifacts", gives "edr" as empty, and mixes
// entries with and without a scheme and with no, one or two trailing slashes, so that raw values
// and normalized service roots can be told apart.
const char* kSiteAnswer =
    R"({"url":{"hv":"hv.example.test","hv_wss":"wss.example.test/","edr":"","logs":"l",)"
    R"("replay":"r","live":"https://live.example.test//","hooks":"h","search":"s",)"
    R"("cases":"c","ai":"a","region_code":"eu"},"certs":{"x":"y"},"site_name":"eu1"})";

class OrganizationTest : public ::testing::Test {
 protected:
  std::shared_ptr<Organization> makeOrg() {
    ClientOptions o;
    o.OID = kOID;
    o.URL = platform_.URL();
    auto org = NewOrganizationFromClientOptions(o, nullptr);
    EXPECT_TRUE(org) << org.error().Text();
    return *org;
  }

  FakePlatform platform_;
};

TEST_F(OrganizationTest, ConcurrentCallersShareOneFetch) {
  platform_.On([](const Request&) {
    // The delay makes the ten callers overlap. Without it the first fetch could end before the
    // others began, and a single request would show only caching, not sharing.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return FakePlatform::JSON(200, kSiteAnswer);
  });
  auto org = makeOrg();
  std::vector<std::thread> threads;
  std::vector<std::map<std::string, std::string>> results(10);
  for (int i = 0; i < 10; ++i) {
    // i is captured by value because the loop goes on changing it. Each thread writes just its own
    // slot of a vector sized beforehand, so the slots need no lock. A failed ASSERT leaves only
    // the lambda; its slot then stays empty and differs from the filled ones below.
    threads.emplace_back([&, i] {
      auto urls = org->GetURLs();
      ASSERT_TRUE(urls) << urls.error().Text();
      results[i] = *urls;
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(platform_.Count(), 1u);
  EXPECT_EQ(platform_.Requests()[0].Target, std::string("/v1/orgs/") + kOID + "/url");
  for (const auto& r : results) EXPECT_EQ(r, results[0]);

  const auto& urls = results[0];
  // The ten service entries of kSiteAnswer and the absent "artifacts" make 11; "region_code"
  // stands among them in the answer but is not a URL and is left out of the map.
  EXPECT_EQ(urls.size(), 11u);
  EXPECT_EQ(urls.at("hv_wss"), "wss.example.test/");
  EXPECT_EQ(urls.at("artifacts"), "") << "a key the platform leaves out is present and empty";
  EXPECT_EQ(urls.count("region_code"), 0u);

  // The site name and region come from the same fetched record as the URLs, so this call adds no
  // request.
  auto info = org->GetSiteConnectivityInfo();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->SiteName, "eu1");
  EXPECT_EQ(info->URL.RegionCode, "eu");
  EXPECT_EQ(platform_.Count(), 1u) << "the record stays cached";
}

TEST_F(OrganizationTest, AFailedFetchIsNotKeptAndItsWaitersFetchThemselves) {
  std::atomic<int> calls{0};
  platform_.On([&](const Request&) {
    // Only the first request fails, and it is held for 300 ms so that the second caller can arrive
    // while it is pending. The counter is atomic because handler calls may overlap.
    if (++calls == 1) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return FakePlatform::JSON(404, "unknown org");
    }
    return FakePlatform::JSON(200, kSiteAnswer);
  });
  auto org = makeOrg();
  base::Expected<std::map<std::string, std::string>> first = base::Error("unset");
  // first belongs to this thread until join(), so it is read only after that. The loop below waits
  // until the fake has counted the request, which makes this caller the one that fetches.
  std::thread fetcher([&] { first = org->GetURLs(); });
  while (platform_.Count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto waiter = org->GetURLs();  // arrives during the failing fetch
  fetcher.join();

  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Text(), "api error: 404 Not Found: unknown org");
  ASSERT_TRUE(waiter) << waiter.error().Text();
  EXPECT_EQ(waiter->at("hv"), "hv.example.test");
  // One failed and one good request: the waiter neither took over the 404 nor found it cached, but
  // fetched again.
  EXPECT_EQ(platform_.Count(), 2u);
}

TEST_F(OrganizationTest, AWaiterWhoseContextEndsLeavesTheFetchRunning) {
  platform_.On([](const Request&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return FakePlatform::JSON(200, kSiteAnswer);
  });
  auto org = makeOrg();
  base::Expected<std::map<std::string, std::string>> first = base::Error("unset");
  std::thread fetcher([&] { first = org->GetURLs(); });
  while (platform_.Count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Cancelling before the call takes timing out of the test: the waiter has to give up while the
  // other caller's fetch is still held back.
  base::CancelSource cancel;
  cancel.Cancel();
  auto waiter = org->GetURLsWithContext(cancel.GetContext());
  ASSERT_FALSE(waiter);
  EXPECT_TRUE(waiter.error().Is(base::ErrorKind::kCancelled));
  fetcher.join();
  // The first caller still gets its answer, from the one request made, so the waiter's
  // cancellation did not reach the shared fetch.
  EXPECT_TRUE(first);
  EXPECT_EQ(platform_.Count(), 1u);
}

TEST_F(OrganizationTest, ServiceRoots) {
  platform_.On([](const Request&) { return FakePlatform::JSON(200, kSiteAnswer); });
  auto org = makeOrg();
  EXPECT_EQ(*org->getServiceRoot("hv_wss"), "https://wss.example.test");
  EXPECT_EQ(*org->getServiceRoot("live"), "https://live.example.test");
  // An entry that is present but empty gives the same error as an unknown key.
  EXPECT_EQ(org->getServiceRoot("edr").error().Text(), "edr URL not found in organization URLs");
  EXPECT_EQ(org->getServiceRoot("nope").error().Text(), "nope URL not found in organization URLs");
}

TEST_F(OrganizationTest, AuthorizeUsesUserPermsOnlyForSeveralOrganizations) {
  struct Case {
    std::string who;
    std::vector<std::string> needed;
    std::string error;  // empty for success
  };
  const std::string oid = kOID;
  // The first two answers list two organizations in "user_perms", so this organization's entry
  // decides: in the second it holds only "a", and "c" does not count because it belongs to
  // "other". The last two list one organization, so "perms" decides: "b" passes through it, while
  // "a" is missing although "user_perms" has it.
  const Case cases[] = {
      {R"({"user_perms":{")" + oid + R"(":["a","b"],"other":["c"]},"ident":"me"})", {"a", "b"}, ""},
      {R"({"user_perms":{")" + oid + R"(":["a"],"other":["c"]}})",
       {"c", "a", "d"},
       R"(unauthorized, missing permissions: ["c" "d"])"},
      {R"({"user_perms":{")" + oid + R"(":["a"]},"orgs":[")" + oid + R"("],"perms":["b"]})",
       {"b"},
       ""},
      {R"({"user_perms":{")" + oid + R"(":["a"]}})",
       {"a"},
       R"(unauthorized, missing permissions: ["a"])"},
  };
  for (const Case& c : cases) {
    platform_.On([&](const Request&) { return FakePlatform::JSON(200, c.who); });
    auto org = makeOrg();
    auto r = org->Authorize(c.needed);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.who << ": " << r.error().Text();
    } else {
      ASSERT_FALSE(r) << c.who;
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
  platform_.On([](const Request&) { return FakePlatform::JSON(500, "x"); });
  // Even with no permissions asked for, the lookup is made and its failure is returned.
  EXPECT_EQ(makeOrg()->Authorize({}).error().Text(),
            "Error with WhoAmI request: api error: 500 Internal Server Error: x");
}

TEST_F(OrganizationTest, ValuesEnterPathsAsOneEscapedSegment) {
  // One answer serves all three calls: the config calls find their fields in it, and AddToGroup
  // its "success".
  platform_.On([](const Request&) {
    return FakePlatform::JSON(200, R"({"config":"a/b","value":"v","success":true})");
  });
  auto org = makeOrg();
  auto v = org->OrgValueGet("a/b?c");
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(v->Value, "v");
  ASSERT_TRUE(org->OrgValueSet("x y", "1"));
  ASSERT_TRUE(*org->AddToGroup("g/1"));
  // These names fail before anything is sent, which the count of three requests below confirms.
  for (const char* bad : {"", ".", ".."}) {
    EXPECT_FALSE(org->OrgValueGet(bad)) << bad;
  }
  const auto reqs = platform_.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  // An unescaped "/" would add a path level and "?" would start the query, so both are
  // percent-encoded.
  EXPECT_EQ(reqs[0].Target, std::string("/v1/configs/") + kOID + "/a%2Fb%3Fc");
  EXPECT_EQ(reqs[1].Target, std::string("/v1/configs/") + kOID + "/x%20y");
  EXPECT_EQ(reqs[1].Body, "value=1");
  EXPECT_EQ(reqs[2].Target, std::string("/v1/groups/g%2F1/orgs?oid=") + kOID);

  ClientOptions userOnly;
  userOnly.UID = "u";
  userOnly.URL = platform_.URL();
  auto noOrg = *NewOrganizationFromClientOptions(userOnly, nullptr);
  // Such a handle can be made with a user id alone; the failure comes at the first call that needs
  // an organization, and no request goes out.
  EXPECT_FALSE(noOrg->GetURLs()) << "an empty organization id makes no path";
  EXPECT_EQ(platform_.Count(), 3u);
}

TEST_F(OrganizationTest, OrganizationOperations) {
  // The method separates the two uses of the "/delete" path: GET yields the confirmation token,
  // while DELETE falls through to the general success answer, as the quota call does.
  platform_.On([](const Request& r) {
    const std::string path = FakePlatform::Path(r);
    if (path == "/v1/orgs/new")
      return FakePlatform::JSON(200, R"({"data":{"oid":"n1"},"success":true})");
    if (path.ends_with("/delete") && r.Method == "GET") {
      return FakePlatform::JSON(200, R"({"confirmation":"sure"})");
    }
    if (path.rfind("/v1/online/", 0) == 0) return FakePlatform::JSON(200, R"({"count":3})");
    if (path == std::string("/v1/orgs/") + kOID) {
      return FakePlatform::JSON(200, R"({"name":"acme","n_rules":4})");
    }
    return FakePlatform::JSON(200, R"({"success":true})");
  });
  auto org = makeOrg();
  auto created = org->CreateOrganization("eu", "acme", base::Value(base::Object{{"k", 1}}));
  ASSERT_TRUE(created) << created.error().Text();
  EXPECT_EQ(created->Data.Oid, "n1");
  EXPECT_TRUE(created->Success);
  EXPECT_EQ(*org->GetDeleteConfirmationToken(), "sure");
  EXPECT_TRUE(*org->DeleteOrganization("sure"));
  EXPECT_TRUE(*org->SetQuota(10));
  EXPECT_EQ(*org->GetOnlineCount(), 3);
  auto info = org->GetInfo();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Name, "acme");
  EXPECT_EQ(info->NumberRules, 4);

  // The log follows the order of the calls above: creation is 0, the token lookup 1, the deletion
  // 2 and the quota 3.
  const auto reqs = platform_.Requests();
  const net::Values form = FakePlatform::Form(reqs[0]);
  EXPECT_EQ(form.at("loc"), std::vector<std::string>{"eu"});
  // The template was given as a JSON value but travels as YAML text, so {"k":1} has to begin with
  // "k: 1".
  EXPECT_EQ(form.at("template")[0].find("k: 1"), 0u);
  EXPECT_EQ(reqs[2].Method, "DELETE");
  EXPECT_EQ(reqs[2].Target, std::string("/v1/orgs/") + kOID + "/delete?confirmation=sure");
  EXPECT_EQ(reqs[3].Target, std::string("/v1/orgs/") + kOID + "/quota?quota=10");

  org->Close();
  EXPECT_EQ(*org->GetOnlineCount(), 3) << "the handle stays usable after Close";
}

TEST_F(OrganizationTest, GenericRequestPutsDataWhereTheMethodTakesIt) {
  platform_.On([](const Request&) { return FakePlatform::JSON(200, "{}"); });
  auto org = makeOrg();
  Dict d;
  d["k"] = "v";
  // The same dictionary becomes a form body for PATCH and a query string for GET, whose body stays
  // empty. The paths are given relative to "/v1/".
  ASSERT_TRUE(org->GenericRequest("PATCH", "r/1", d, nullptr));
  ASSERT_TRUE(org->GenericRequest("GET", "r/2", d, nullptr));
  ASSERT_TRUE(org->GenericRequest("DELETE", "r/3", std::nullopt, nullptr));
  const auto reqs = platform_.Requests();
  EXPECT_EQ(reqs[0].Body, "k=v");
  EXPECT_EQ(reqs[0].Target, "/v1/r/1");
  EXPECT_EQ(reqs[1].Target, "/v1/r/2?k=v");
  EXPECT_EQ(reqs[1].Body, "");
  EXPECT_EQ(reqs[2].Method, "DELETE");
}

}  // namespace
}  // namespace halvora
