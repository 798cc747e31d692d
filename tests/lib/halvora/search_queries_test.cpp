/*
 * Checks the calls that list open search queries and read search limits, against a PlatformStandin
 * that answers from a handler and records what it was sent. The tests cover how arguments become a
 * query string, how pages are joined into one list, and which failures stop a call before it
 * reaches the service. A handler installed with On replaces the one before it, but the recorded
 * requests keep adding up within a test.
 */
#include "lib/halvora/search_queries.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>

#include "lib/halvora/platform_standin.h"

namespace halvora {
namespace {

using testing::PlatformStandin;
using testing::Reply;

class OpenSearches : public ::testing::Test {
 protected:
  PlatformStandin platform;
  // Initialised from platform, so it must stay declared after it.
  std::shared_ptr<Organization> org = platform.Org();
  const std::string queries = fmt::format("/v1/search/{}/queries", PlatformStandin::kOID);
};

TEST_F(OpenSearches, StatesAreNormalisedAndCheckedBeforeSending) {
  // billedEvents is 2^64 - 1, the largest unsigned 64-bit value; decoding it through a signed
  // integer or a double would not give the number expected below. hasMorePages is left out on
  // purpose, so that absent can be told from false.
  platform.On([](const nettest::TestRequest&) {
    return Reply{200, R"({"oid":"o","limit":5,"count":1,"truncated":false,)"
                      R"("queries":[{"queryId":"q1","state":"executing","holdsSlot":true,)"
                      R"("progressPercent":12.5,"billedEvents":18446744073709551615}]})"};
  });
  // The state is trimmed and lowercased to "executing" before it is checked. A limit or offset of
  // 0 is left out of the query, as the first expected target shows.
  auto page = org->ListOpenQueries({"  Executing ", 0, 0});
  ASSERT_TRUE(page) << page.error().Text();
  ASSERT_EQ(page->Queries.size(), 1u);
  EXPECT_EQ(page->Queries[0].HoldsSlot, std::optional<bool>(true));
  EXPECT_FALSE(page->Queries[0].HasMorePages) << "absent";
  EXPECT_EQ(page->Queries[0].ProgressPercent, std::optional<double>(12.5));
  EXPECT_EQ(page->Queries[0].BilledEvents, 18446744073709551615u);
  // An empty state is sent as state=all, not dropped.
  ASSERT_TRUE(org->ListOpenQueries({"", 25, 50}));

  auto bad = org->ListOpenQueries({" Done", 0, 0});
  ASSERT_FALSE(bad);
  // The message quotes the state as the caller wrote it, leading space included, not the
  // normalised form.
  EXPECT_EQ(bad.error().Text(), "invalid state \" Done\": must be one of all, executing, idle");

  const auto sent = platform.Requests();
  ASSERT_EQ(sent.size(), 2u) << "an invalid state sends nothing";
  EXPECT_EQ(sent[0].Target, queries + "?state=executing");
  EXPECT_EQ(sent[1].Target, queries + "?limit=25&offset=50&state=all");
  EXPECT_EQ(sent[0].Headers.Get("Authorization").value_or(""), "bearer tok-1");
}

TEST_F(OpenSearches, AllPagesKeepEachQueryOnceInFirstOrder) {
  // The two pages overlap on "b", which must appear once, at the place where it was first seen: a,
  // b + b, c gives a, b, c.
  platform.On([](const nettest::TestRequest& r) {
    if (r.Target.find("offset=200") == std::string::npos) {
      return Reply{200, R"({"truncated":true,"queries":[{"queryId":"a"},{"queryId":"b"}]})"};
    }
    return Reply{200, R"({"truncated":false,"queries":[{"queryId":"b"},{"queryId":"c"}]})"};
  });
  auto all = org->ListAllOpenQueries(base::Context(), "idle");
  ASSERT_TRUE(all) << all.error().Text();
  std::vector<std::string> ids;
  for (const auto& q : *all) ids.push_back(q.QueryID);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));
  const auto sent = platform.Requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Target, queries + "?limit=200&state=idle");
  // The offset moves on by the page limit of 200, not by the two queries the first page held. The
  // handlers here rely on this to recognise the second page.
  EXPECT_EQ(sent[1].Target, queries + "?limit=200&offset=200&state=idle");

  // A failed page loses what the earlier pages gave.
  platform.On([](const nettest::TestRequest& r) {
    if (r.Target.find("offset=200") == std::string::npos) {
      return Reply{200, R"({"truncated":true,"queries":[{"queryId":"a"}]})"};
    }
    return Reply{403, R"({"error":"no"})"};
  });
  auto failed = org->ListAllOpenQueries(base::Context(), "");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(),
            "failed to list open queries: api error: 403 Forbidden: {\"error\":\"no\"}");
}

// A page that says more follow but holds none would be asked for without end.
TEST_F(OpenSearches, ATruncatedPageWithoutQueriesEndsTheListing) {
  std::atomic<int> asked{0};
  platform.On([&asked](const nettest::TestRequest&) {
    // Requests one and two get a page with "a" and then an empty truncated page, where the listing
    // must stop. From the sixth request on the reply is a final page, so a listing that kept
    // asking would end and fail the checks instead of hanging the test.
    if (++asked > 5) return Reply{200, R"({"truncated":false,"queries":[{"queryId":"late"}]})"};
    if (asked == 1) return Reply{200, R"({"truncated":true,"queries":[{"queryId":"a"}]})"};
    return Reply{200, R"({"truncated":true,"queries":[]})"};
  });
  auto all = org->ListAllOpenQueries(base::Context(), "");
  // The query "a" from the first page is not returned either: the listing gives the whole set or
  // an error, and the error names the offset of the page that stopped it.
  ASSERT_FALSE(all) << all->size() << " queries";
  EXPECT_EQ(
      all.error().Text(),
      "failed to list open queries: the page at offset 200 is truncated but holds no queries");
  EXPECT_EQ(asked, 2);
}

TEST_F(OpenSearches, LimitsAndAMissingServiceRoot) {
  platform.On([](const nettest::TestRequest&) {
    return Reply{200, R"({"oid":"o","concurrency":{"maxConcurrentQueries":4},)"
                      R"("execution":{"maxResponseBytes":1048576},)"
                      R"("capabilities":{"openQueryListing":true}})"};
  });
  auto limits = org->GetSearchLimits();
  ASSERT_TRUE(limits) << limits.error().Text();
  EXPECT_EQ(limits->Concurrency.MaxConcurrentQueries, 4);
  EXPECT_EQ(limits->Execution.MaxResponseBytes, std::optional<int64_t>(1048576));
  // The reply has no maxQueryDurationSeconds, so the optional stays empty rather than reading as
  // 0.
  EXPECT_FALSE(limits->Execution.MaxQueryDurationSeconds);
  EXPECT_TRUE(limits->Capabilities.OpenQueryListing);
  EXPECT_EQ(platform.Requests().at(0).Target,
            fmt::format("/v1/search/{}/limits", PlatformStandin::kOID));

  // A caller already cancelled sends nothing, even over the connection just used.
  base::CancelSource cancelled;
  cancelled.Cancel();
  EXPECT_FALSE(org->GetSearchLimitsWithContext(cancelled.GetContext()));
  // Still the one request from the first call.
  EXPECT_EQ(platform.Requests().size(), 1u);

  // Without site URLs the service root cannot be resolved, so both calls fail with the same prefix
  // and no search request goes out.
  PlatformStandin bare;
  bare.DropSites();
  auto o = bare.Org();
  auto none = o->GetSearchLimits();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(),
            "failed to resolve search service root: search URL not found in organization URLs");
  auto nolist = o->ListOpenQueries({});
  ASSERT_FALSE(nolist);
  EXPECT_EQ(nolist.error().Text().rfind("failed to resolve search service root: ", 0), 0u);
  EXPECT_TRUE(bare.Requests().empty());
}

}  // namespace
}  // namespace halvora
