/*
 * Checks that GetFromService and SendToService send a RestCall to the root of the site a
 * ServiceRoute names, and that failures are worded by that route. The two routes differ in prefix
 * and in whether they have a text for failed calls, so the tests show both wordings. Three stages
 * can fail, each checked here: a bad segment, an unresolved root and a refused request.
 */
#include "lib/halvora/service_call.h"

#include <gtest/gtest.h>

#include "lib/halvora/platform_standin.h"

namespace halvora {
namespace {

using testing::PlatformStandin;
using testing::Reply;

constexpr ServiceRoute kWithCallText{"cases", "/api/v1/", "failed to resolve cases root",
                                     "cases request failed ({method} {path})"};
// The last text is empty, so a failed call gets no wording from the route, and a prefix set on the
// RestCall itself comes first in the error.
constexpr ServiceRoute kWithoutCallText{"search", "/v1/", "failed to resolve search root", ""};

TEST(ServiceCall, GoesToTheSiteRootWithThePrefixAndEscapedSegments) {
  PlatformStandin platform;
  platform.On([](const nettest::TestRequest&) { return Reply{200, R"({"n":1})"}; });
  auto org = platform.Org();

  auto got = GetFromService<Dict>(*org, kWithCallText,
                                  RestCall("GET", {"cases", "a/b?c"}).Query("oid", "o"));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->at("n").as_uint64(), 1u);
  // The root's trailing slashes are trimmed, so the prefix follows it directly.
  ASSERT_EQ(platform.Requests().size(), 1u);
  EXPECT_EQ(platform.Requests()[0].Target, "/api/v1/cases/a%2Fb%3Fc?oid=o");
  EXPECT_EQ(platform.Requests()[0].Headers.Get("Authorization").value_or(""), "bearer tok-1");

  ASSERT_TRUE(SendToService(*org, kWithoutCallText, RestCall("GET", {"search", "x"})));
  EXPECT_EQ(platform.Requests().at(1).Target, "/v1/search/x");
}

TEST(ServiceCall, FailuresCarryTheServiceTextsAndKeepTheCause) {
  PlatformStandin platform;
  platform.On([](const nettest::TestRequest&) { return Reply{403, R"({"error":"no"})"}; });
  auto org = platform.Org();

  // {method} and {path} are filled in from the call. The path is shown escaped, so "n 1" reads
  // n%201, and without the route's /api/v1/ prefix.
  auto refused = SendToService(*org, kWithCallText, RestCall("DELETE", {"cases", "7", "n 1"}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error().Text(),
      "cases request failed (DELETE cases/7/n%201): api error: 403 Forbidden: {\"error\":\"no\"}");
  EXPECT_EQ(refused.error().Status(), 403) << "the cause stays reachable";

  auto own = SendToService(*org, kWithoutCallText,
                           RestCall("GET", {"search", "q"}).ErrorPrefix("failed to list"));
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().Text(), "failed to list: api error: 403 Forbidden: {\"error\":\"no\"}");

  // A shape-changing segment is refused before anything is sent, the site lookup included.
  PlatformStandin quiet;
  auto fresh = quiet.Org();
  for (const char* bad : {"", ".", ".."}) {
    auto sent = SendToService(*fresh, kWithCallText, RestCall("GET", {"cases", bad}));
    ASSERT_FALSE(sent) << bad;
    EXPECT_EQ(sent.error().Text().rfind("cases request failed (GET cases/", 0), 0u)
        << sent.error().Text();
  }
  // Total() is checked here because the site lookup does not appear in Requests(), as the single
  // entry in the first test shows.
  EXPECT_EQ(quiet.Total(), 0u);
}

TEST(ServiceCall, AMissingSiteFailsWithTheRootTextAndSendsNothing) {
  PlatformStandin platform;
  platform.DropSites();
  auto org = platform.Org();
  auto sent = SendToService(*org, kWithCallText, RestCall("GET", {"cases"}));
  ASSERT_FALSE(sent);
  // The route's root text comes first and its call text is not used, since the call never got as
  // far as a request.
  EXPECT_EQ(sent.error().Text(),
            "failed to resolve cases root: cases URL not found in organization URLs");
  EXPECT_TRUE(platform.Requests().empty());
}

}  // namespace
}  // namespace halvora
