/*
 * Drives the Zendesk adapter with scripted audit-log pages on a fake clock and checks delivery,
 * paging, back-off and stopping. The fixture's page handler sees each request with its number and
 * picks the answer; the tests then compare admitted records, recorded requests and log lines. Two
 * kinds of failure are kept apart: those retried with growing waits until 30 minutes are spent,
 * and those that stop the adapter after a single request.
 */
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "adapters/saas/zendesk/zendesk.h"
#include "base/clock.h"
#include "base/durations.h"
#include "base/encoding.h"
#include "base/timefmt.h"
#include "paged_vendor.h"

using namespace std::chrono_literals;
using pollingtest::JSON;
using pollingtest::Reply;
using pollingtest::Seen;

namespace vrx_zendesk {
namespace {

constexpr char kToken[] = "zd-t0ken-8f3a9c";
constexpr char kPath[] = "/api/v2/audit_logs";

struct Fixture : pollingtest::PagedVendor {
  void Start(std::string baseURL = "") {
    ZendeskConfig c;
    log.Attach(c.ClientOptions);
    c.APIToken = kToken;
    c.ZendeskEmail = "ops@example.com";
    c.BaseURL = baseURL.empty() ? server.URL("/") : baseURL;
    auto s =
        NewZendeskAdapterWithSink(base::Context(clock), std::make_unique<fakes::FakeView>(sink), c);
    ASSERT_TRUE(s) << s.error().Text();
    started = std::move(*s);
  }
};

// logs must be a JSON array or object as text, and next is inserted without escaping. Without a
// next link the field is an empty string, not absent.
std::string Answer(const std::string& logs, bool more = false, const std::string& next = "") {
  return R"({"audit_logs":)" + logs + R"(,"meta":{"has_more":)" + (more ? "true" : "false") +
         R"(},"links":{"next":")" + next + R"(","prev":""}})";
}

// Records are compared as text, so the expected strings follow the writer's key order: created_at
// stands before id although the answers send id first.
std::vector<std::string> Texts(const std::vector<base::Value>& records) {
  std::vector<std::string> out;
  for (const base::Value& r : records) out.push_back(base::WriteJSON(r));
  return out;
}

TEST(Zendesk, DeliversEachRecordOnceAcrossOverlappingWindowsAndPages) {
  Fixture f;
  std::string next;
  f.pages = [&](const Seen& s, int n) -> Reply {
    if (n == 1) {
      return JSON(200, Answer(R"([{"id":1,"created_at":"2026-03-10T15:10:00Z"},
                                  {"id":"2","created_at":"yesterday"},
                                  {"action":"x"},{"action":"y"},{"action":"x"}])",
                              true, next));
    }
    // The link is handed out with plain brackets, while the request carries them percent-encoded.
    if (s.Req.Target.find("page%5Bafter%5D=p2") != std::string::npos) {
      return JSON(200, Answer(R"([{"id":4,"created_at":"2026-03-10T15:11:00Z"}])"));
    }
    // The second window repeats old records in other forms: "1" for 1, 2.0 for "2", "4" for 4, and
    // an id-less record with the same content. Just id 3 is new.
    return JSON(200, Answer(R"([{"id":"1"},{"id":2.0},{"id":3,"created_at":"2026-03-10T15:12:00Z"},
                                {"action":"x"},{"id":"4"}])"));
  };
  // The address is known once the server exists, so the handler holds next by reference and it is
  // filled in before Start.
  next = f.server.URL(std::string(kPath) + "?page[after]=p2");
  f.Start();
  ASSERT_TRUE(f.RunUntilCalls(3)) << f.log.All();
  ASSERT_TRUE(pollingtest::RunUntil(f.clock, [&] { return f.sink->Admitted().size() >= 6; }));
  EXPECT_EQ(Texts(f.sink->Admitted()),
            (std::vector<std::string>{R"({"created_at":"2026-03-10T15:10:00Z","id":1})",
                                      R"({"created_at":"yesterday","id":"2"})", R"({"action":"x"})",
                                      R"({"action":"y"})",
                                      R"({"created_at":"2026-03-10T15:11:00Z","id":4})",
                                      R"({"created_at":"2026-03-10T15:12:00Z","id":3})"}));
  std::vector<Seen> req = f.server.Requests();
  const std::string auth =
      "Basic " + base::Base64Encode("ops@example.com/token:" + std::string(kToken));
  for (const Seen& s : req) EXPECT_EQ(s.Req.Headers.Get("Authorization").value_or(""), auth);
  EXPECT_EQ(req[0].Path, kPath);
  EXPECT_EQ(req[1].Req.Target, std::string(kPath) + "?page%5Bafter%5D=p2");
  // Each window reaches 30 minutes behind the end of the last complete one.
  auto window = [](const Seen& s) { return s.Query.at("filter[created_at][]"); };
  const std::vector<std::string> w1 = window(req[0]), w3 = window(req[2]);
  ASSERT_EQ(w1.size(), 2u);
  EXPECT_EQ(*base::ParseRFC3339(w1[1]) - *base::ParseRFC3339(w1[0]), 30min);
  // The second window starts at the first one's end less 30 minutes, so records that appear late
  // in the API are still found.
  EXPECT_EQ(*base::ParseRFC3339(w3[0]), *base::ParseRFC3339(w1[1]) - 30min);
  // Unreadable or missing times are taken as the time of reading, with a warning each.
  std::vector<std::string> warnings = f.log.Warnings();
  // One each for id "2", action x and action y. The repeats that also lack a time are dropped
  // without a warning.
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_EQ(warnings[0].rfind("unparseable created_at \"yesterday\": ", 0), 0u);
  EXPECT_EQ(warnings[1].rfind("unparseable created_at \"\": ", 0), 0u);
  EXPECT_TRUE(f.log.Errors().empty());
}

TEST(Zendesk, RetryableFailuresBackOffAndTheSpentBudgetStopsTheAdapter) {
  struct Case {
    const char* name;
    Reply reply;
    std::vector<base::Duration> waits;
  };
  // Waits begin at 30s and double up to 300s: 30, 60, 120, 240, then 300 where doubling would give
  // 480. A Retry-After of 60 acts as a lower limit, giving 60, 60, 120. A 200 answer whose body
  // can't be used is retried in the same way.
  std::vector<Case> cases = {
      {"server error", JSON(503, "{}"), {30s, 60s, 120s, 240s, 300s}},
      {"rate limited", JSON(429, "{}", {{"Retry-After", "60"}}), {60s, 60s, 120s}},
      {"html error page",
       Reply{nettest::TestHTTPServer::Response(502, "<html><h1>Bad Gateway</h1></html>",
                                               {{"Content-Type", "text/html"}})},
       {30s, 60s}},
      {"not json", JSON(200, "<html>maintenance</html>"), {30s, 60s}},
      {"wrong shape", JSON(200, R"({"audit_logs":{"id":1}})"), {30s, 60s}},
      {"more without a next link", JSON(200, Answer("[]", true)), {30s, 60s}},
      {"cut body",
       Reply{"HTTP/1.1 200 OK\r\nContent-Length: 300\r\n\r\n{\"audit_logs\":[", true},
       {30s, 60s}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.pages = [&](const Seen&, int) { return c.reply; };
    f.Start();
    ASSERT_TRUE(pollingtest::RunUntil(
        f.clock, [&] { return f.started->Stopped->IsClosed(); }, 5s));
    std::vector<Seen> req = f.server.Requests();
    // The longest list has five waits, and the gap after the fifth needs a sixth request.
    ASSERT_GE(req.size(), 6u);
    // The waits chosen, as the warnings name them, and the gaps between requests.
    std::vector<std::string> warnings = f.log.Warnings();
    ASSERT_GE(warnings.size(), c.waits.size());
    for (size_t i = 0; i < c.waits.size(); ++i) {
      const std::string prefix =
          "poll failed; backing off for up to " + base::FormatDuration(c.waits[i]) + ": ";
      EXPECT_EQ(warnings[i].rfind(prefix, 0), 0u) << warnings[i];
      EXPECT_EQ(req[i + 1].At - req[i].At, c.waits[i]) << i;
    }
    // Stopped within a step of 30 minutes after the first failure.
    EXPECT_LT(req.back().At - req.front().At, 30min);
    std::vector<std::string> errors = f.log.Errors();
    // Failures that are still being retried are warnings; the one error is the final stop.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("poll failed continuously for at least 30 minutes: ", 0), 0u)
        << errors[0];
  }
}

TEST(Zendesk, FinalFailuresStopAtOnceAfterShippingWhatWasRead) {
  struct Case {
    const char* name;
    std::function<Reply(Fixture&, int n)> reply;
    const char* error;
    size_t shipped;
  };
  std::vector<Case> cases = {
      {"forbidden",
       [](Fixture&, int) {
         // Echoes the token, so the search of the log below shows whether it is masked.
         return JSON(403, std::string(R"({"error":"bad token )") + kToken + "\"}");
       },
       "zendesk api non-200: 403 Forbidden\nREQUEST: ", 0},
      {"next link to another host",
       [](Fixture&, int) {
         return JSON(200, Answer(R"([{"id":9}])", true, "https://evil.example/steal"));
       },
       "zendesk pagination links.next \"https://evil.example/steal\" is not on the origin of ", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.pages = [&](const Seen&, int n) { return c.reply(f, n); };
    f.Start();
    ASSERT_TRUE(pollingtest::RunUntil(f.clock, [&] { return f.started->Stopped->IsClosed(); }));
    // Neither case is retried, and the foreign link is not followed. Its page's record is still
    // shipped, as the count of 1 shows.
    EXPECT_EQ(f.server.Requests().size(), 1u);
    EXPECT_EQ(f.sink->Admitted().size(), c.shipped);
    std::vector<std::string> errors = f.log.Errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind(c.error, 0), 0u) << errors[0];
    EXPECT_EQ(f.log.All().find(kToken), std::string::npos);
  }
}

TEST(Zendesk, ABaseURLKeepsItsPathLessOneTrailingSlash) {
  Fixture f;
  f.pages = [](const Seen&, int) { return JSON(200, Answer("[]")); };
  f.Start(f.server.URL("/prefix//"));
  ASSERT_TRUE(f.RunUntilCalls(1));
  // Just one of the two slashes is removed, so the path becomes /prefix//api/v2/audit_logs; the
  // slash that is left belongs to the configured path.
  EXPECT_EQ(f.server.Requests()[0].Path, "/prefix/" + std::string(kPath));
}

}  // namespace
}  // namespace vrx_zendesk
