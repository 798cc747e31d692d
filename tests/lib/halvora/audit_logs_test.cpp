// The audit log, read over the platform stand-in's pages: every page in order, a failed page
// asked for again with its cursor, the limit and cancelling ending the reading.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "base/context.h"
#include "lib/halvora/org_extras.h"
#include "lib/halvora/organization.h"
#include "lib/halvora/platform_standin.h"

namespace halvora {
namespace {

using namespace std::chrono_literals;
using testing::PlatformStandin;

// Five events over three pages of two, two and one.
class AuditLogs : public ::testing::Test {
 protected:
  // Pages hold the events 1 and 2, 3 and 4, and 5. The cursors "audit-2" and "audit-3" lead to the
  // second and third page, and "-" asks for the first.
  void SetUp() override {
    for (int n = 1; n <= 5; ++n) {
      platform.AddAuditEvent(fmt::format(R"({{"n":{},"etype":"login","ident":"u{}@x"}})", n, n));
    }
    platform.PageSize(2);
  }
  // at(0) throws when a request has no cursor, so each recorded request must carry one.
  std::vector<std::string> cursors() const {
    std::vector<std::string> out;
    for (const auto& r : platform.Requests()) {
      out.push_back(PlatformStandin::QueryOf(r)["cursor"].at(0));
    }
    return out;
  }

  PlatformStandin platform;
  std::shared_ptr<Organization> org = platform.Org();
};

TEST_F(AuditLogs, EveryPageIsReadUntilTheCursorRunsOut) {
  GetAuditLogsOptions o;
  o.Start = 100;
  o.End = 200;
  o.SID = "s1";
  auto r = org->GetAuditLogs(o);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->size(), 5u);
  // Checks the order across pages as well as the content.
  for (uint64_t n = 1; n <= 5; ++n) EXPECT_EQ(r->at(n - 1).at("n").as_uint64(), n);
  EXPECT_EQ(cursors(), (std::vector<std::string>{"-", "audit-2", "audit-3"}));
  const auto first = platform.Requests().front();
  EXPECT_EQ(PlatformStandin::PathOf(first),
            fmt::format("/v1/insight/{}/audit", PlatformStandin::kOID));
  EXPECT_EQ(PlatformStandin::QueryOf(first),
            (net::Values{{"cursor", {"-"}}, {"end", {"200"}}, {"sid", {"s1"}}, {"start", {"100"}}}))
      << "no limit and no event type when not given";
}

TEST_F(AuditLogs, TheLimitEndsTheReadingWithinAPage) {
  GetAuditLogsOptions o;
  // The limit falls inside the second page: events 1 and 2 come from the first, 3 from the second,
  // and 4 is cut off. The third page is not requested.
  o.Limit = 3;
  o.EventType = "login";
  auto r = org->GetAuditLogs(o);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ(r->back().at("n").as_uint64(), 3u);
  EXPECT_EQ(cursors(), (std::vector<std::string>{"-", "audit-2"}));
  const auto query = PlatformStandin::QueryOf(platform.Requests().front());
  EXPECT_EQ(query.at("limit"), std::vector<std::string>{"3"});
  EXPECT_EQ(query.at("event_type"), std::vector<std::string>{"login"});

  // The first page already holds two events, so the reading stops although a cursor for more
  // exists.
  o.Limit = 2;
  const size_t before = platform.Requests().size();
  ASSERT_TRUE(org->GetAuditLogs(o));
  EXPECT_EQ(platform.Requests().size(), before + 1) << "a full first page needs no second request";
}

TEST_F(AuditLogs, AFailedPageRepeatsItsCursorThenFailsTheWholeCall) {
  platform.FailPage("audit-2", 1);
  auto once = org->GetAuditLogs({});
  ASSERT_TRUE(once) << once.error().Text();
  EXPECT_EQ(once->size(), 5u);
  EXPECT_EQ(cursors(), (std::vector<std::string>{"-", "audit-2", "audit-2", "audit-3"}));

  // Four failures use up the first try and its three repeats. The events of the first page are
  // then not returned, as the whole call fails.
  platform.FailPage("audit-2", 4);
  auto r = org->GetAuditLogs({});
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().Text(),
      R"(failed to get audit logs: api error: 500 Internal Server Error: {"error":"listing unavailable"})");
  EXPECT_EQ(r.error().Status(), 500);
  // The first four entries belong to the earlier call, the remaining five to this one.
  EXPECT_EQ(cursors(), (std::vector<std::string>{"-", "audit-2", "audit-2", "audit-3", "-",
                                                 "audit-2", "audit-2", "audit-2", "audit-2"}));
}

TEST_F(AuditLogs, CancellingStopsTheRequests) {
  base::CancelSource cancel;
  // Set before the reading starts, so that the second page is sure to hang.
  platform.HangPage("audit-2");
  auto reading = std::async(std::launch::async,
                            [&] { return org->GetAuditLogsWithContext(cancel.GetContext(), {}); });
  // Waits until the second page is being held, so the cancel meets a request in progress and not
  // one yet to be made.
  ASSERT_TRUE(platform.WaitHungPages(1));
  cancel.Cancel();
  // Bounded, because get() would block for as long as the request does.
  ASSERT_EQ(reading.wait_for(10s), std::future_status::ready) << "the request outlived its context";
  auto r = reading.get();
  platform.HangPage("");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Kind(), base::ErrorKind::kCancelled) << r.error().Text();
  // Unlike a failed page, a cancelled one is not asked for again.
  EXPECT_EQ(cursors(), (std::vector<std::string>{"-", "audit-2"}));
}

}  // namespace
}  // namespace halvora
