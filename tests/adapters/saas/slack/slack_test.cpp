#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "adapters/saas/slack/slack.h"
#include "base/clock.h"
#include "base/timefmt.h"
#include "paged_vendor.h"

using namespace std::chrono_literals;
using pollingtest::JSON;
using pollingtest::Reply;
using pollingtest::Seen;

namespace vrx_slack {
namespace {

constexpr char kToken[] = "xoxp-sl4ck-t0ken-77";

struct Fixture : pollingtest::PagedVendor {
  const int64_t t0 = base::UnixSeconds(clock.Now());

  void Start(std::string url = "") {
    SlackConfig c;
    log.Attach(c.ClientOptions);
    c.Token = kToken;
    c.APIURL = url.empty() ? server.URL("/audit/v1/logs?action=user_login") : url;
    auto s =
        NewSlackAdapterWithSink(base::Context(clock), std::make_unique<fakes::FakeView>(sink), c);
    ASSERT_TRUE(s) << s.error().Text();
    started = std::move(*s);
  }
  std::vector<std::string> IDs() {
    std::vector<std::string> out;
    for (const base::Value& r : sink->Admitted()) out.emplace_back(r.at("id").as_string());
    return out;
  }
};

std::string Entry(const std::string& id, int64_t at) {
  return fmt::format(R"({{"id":"{}","date_create":{},"action":"user_login"}})", id, at);
}
Reply Page(const std::vector<std::string>& entries, const std::string& next = "") {
  std::string body = R"({"entries":[)";
  for (size_t i = 0; i < entries.size(); ++i) body += (i ? "," : "") + entries[i];
  return JSON(200, body + R"(],"response_metadata":{"next_cursor":")" + next + R"("}})");
}
std::string Q(const Seen& s, const std::string& key) {
  auto it = s.Query.find(key);
  return it == s.Query.end() ? "" : it->second[0];
}

TEST(Slack, CursorPagesWithAFailureBetweenArriveAndTheNextPassAsksPastTheNewest) {
  Fixture f;
  const int64_t t0 = f.t0;
  f.pages = [t0](const Seen&, int n) {
    switch (n) {
      case 1:
        return Page({Entry("e1", t0 + 1), Entry("e2", t0 + 3)}, "c2");
      case 2:
        return JSON(500, R"({"ok":false,"error":"internal_error"})");
      case 3:
        return Page({Entry("e3", t0 + 2)});
      default:
        return Page({});
    }
  };
  f.Start();
  ASSERT_TRUE(f.RunUntilCalls(4));
  EXPECT_EQ(f.IDs(), (std::vector<std::string>{"e1", "e2", "e3"}));
  std::vector<Seen> req = f.server.Requests();
  EXPECT_EQ(base::UnixSeconds(req[0].At), t0 + 5);
  EXPECT_EQ(req[0].Path, "/audit/v1/logs");
  EXPECT_EQ(Q(req[0], "action"), "user_login");
  EXPECT_EQ(Q(req[0], "oldest"), std::to_string(t0));
  EXPECT_EQ(Q(req[0], "cursor"), "");
  EXPECT_EQ(req[0].Req.Headers.Get("Authorization").value_or(""), std::string("Bearer ") + kToken);
  EXPECT_EQ(Q(req[1], "cursor"), "c2");
  EXPECT_EQ(req[1].At, req[0].At);  // the pages of a pass follow without a wait
  EXPECT_EQ(Q(req[2], "cursor"), "c2");
  EXPECT_EQ(req[2].At - req[1].At, 5s);
  EXPECT_EQ(Q(req[3], "cursor"), "");
  EXPECT_EQ(Q(req[3], "oldest"), std::to_string(t0 + 4));
  EXPECT_EQ(Q(req[3], "action"), "user_login");
  // One clock reading per page.
  auto shipped = f.sink->Shipped();
  ASSERT_EQ(shipped.size(), 3u);
  EXPECT_EQ(shipped[0]->TimestampMs, shipped[1]->TimestampMs);
  EXPECT_EQ(shipped[0]->TimestampMs, uint64_t(base::UnixMillis(req[0].At)));
  std::vector<std::string> errors = f.log.Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("slack content api non-200: 500 Internal Server Error\nRESPONSE: {", 0),
            0u)
      << errors[0];
  std::vector<std::string> debug = f.log.Debug();
  EXPECT_NE(
      std::find(debug.begin(), debug.end(), "request failed 1 time(s) in a row, retrying in 5s"),
      debug.end());
  EXPECT_EQ(f.log.All().find(kToken), std::string::npos);
}

// An entry created in the second in which a pass began, after that pass read it, arrives with
// the next pass; the one already shipped from that second is not shipped again.
TEST(Slack, ASecondStillFillingIsAskedAgainWithoutRepeats) {
  // Declared before the fixture, whose vendor reads them until it goes.
  std::mutex mu;
  std::vector<std::pair<int64_t, std::string>> entries;  // time, JSON
  Fixture f;
  f.pages = [&](const Seen& s, int n) {
    std::lock_guard<std::mutex> lock(mu);
    const int64_t at = base::UnixSeconds(s.At);
    if (n == 1) entries.emplace_back(at, Entry("a", at));
    const int64_t oldest = std::stoll(Q(s, "oldest"));
    std::vector<std::string> out;
    for (const auto& [t, e] : entries) {
      if (t >= oldest) out.push_back(e);
    }
    // Created after the first pass had read its second.
    if (n == 1) entries.emplace_back(at, Entry("b", at));
    return Page(out);
  };
  f.Start();
  ASSERT_TRUE(f.RunUntilCalls(3));
  EXPECT_EQ(f.IDs(), (std::vector<std::string>{"a", "b"}));
  std::vector<Seen> req = f.server.Requests();
  const int64_t first = base::UnixSeconds(req[0].At);
  EXPECT_EQ(Q(req[1], "oldest"), std::to_string(first));
  // That second was over when the second pass began.
  EXPECT_EQ(Q(req[2], "oldest"), std::to_string(first + 1));
}

TEST(Slack, ACursorThatFailsEightTimesIsGivenUpAndThePassStartsOver) {
  Fixture f;
  const int64_t t0 = f.t0;
  f.pages = [t0](const Seen&, int n) {
    if (n == 1 || n == 10) return Page({Entry("e1", t0 + 1)}, "c");
    if (n <= 9) return JSON(503, "<html>busy</html>");
    if (n == 11) return Page({Entry("e2", t0 + 3)});
    return Page({});
  };
  f.Start();
  ASSERT_TRUE(f.RunUntilCalls(12));
  std::vector<Seen> req = f.server.Requests();
  const std::vector<base::Duration> waits = {0s, 5s, 10s, 20s, 40s, 80s, 160s, 300s, 300s};
  for (size_t i = 0; i < waits.size(); ++i) {
    EXPECT_EQ(req[i + 1].At - req[i].At, waits[i]) << "request " << i + 2;
    EXPECT_EQ(Q(req[i + 1], "cursor"), i + 1 < waits.size() ? "c" : "") << "request " << i + 2;
  }
  // The dropped pass is read again from the same bound; then the count starts over.
  EXPECT_EQ(Q(req[9], "oldest"), std::to_string(t0));
  EXPECT_EQ(req[10].At, req[9].At);
  EXPECT_EQ(req[11].At - req[10].At, 5s);
  EXPECT_EQ(Q(req[11], "oldest"), std::to_string(t0 + 4));
  EXPECT_EQ(f.IDs(), (std::vector<std::string>{"e1", "e1", "e2"}));
  EXPECT_EQ(f.log.Errors().size(), 8u);
}

TEST(Slack, ALongErrorPageIsQuotedToItsFirstKilobyteWithoutTheToken) {
  Fixture f;
  const std::string body = std::string("token=") + kToken + " " + std::string(2000, 'x');
  f.pages = [body](const Seen&, int n) {
    if (n == 1) return JSON(403, body);
    return JSON(200, "[not json");
  };
  f.Start();
  ASSERT_TRUE(f.RunUntilCalls(2));
  ASSERT_TRUE(pollingtest::RunUntil(f.clock, [&] { return f.log.Errors().size() >= 2; }));
  std::vector<std::string> errors = f.log.Errors();
  const std::string& e = errors[0];
  EXPECT_EQ(e.rfind("slack content api non-200: 403 Forbidden\nRESPONSE: ", 0), 0u) << e;
  EXPECT_EQ(e.find(kToken), std::string::npos);
  EXPECT_EQ(std::count(e.begin(), e.end(), 'x'), 1024 - 7 - long(sizeof(kToken) - 1));
  EXPECT_TRUE(e.ends_with("x... (truncated)")) << e;
  EXPECT_EQ(errors[1].rfind("slack content api invalid json: ", 0), 0u) << errors[1];
  // Neither stops the adapter.
  ASSERT_TRUE(f.RunUntilCalls(3));
}

// An endpoint that no request can be made for stops the adapter, and says why.
TEST(Slack, AnUnusableURLStopsTheAdapterWithAnError) {
  Fixture f;
  f.pages = [](const Seen&, int) { return Page({}); };
  f.Start("ftp://127.0.0.1/audit/v1/logs");
  ASSERT_TRUE(pollingtest::RunUntil(f.clock, [&] { return f.started->Stopped->IsClosed(); }));
  std::vector<std::string> errors = f.log.Errors();
  ASSERT_EQ(errors.size(), 1u) << f.log.All();
  EXPECT_EQ(errors[0].rfind("http.NewRequest(): ", 0), 0u) << errors[0];
  EXPECT_EQ(f.calls, 0);
}

}  // namespace
}  // namespace vrx_slack
