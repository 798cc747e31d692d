#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>

#include "adapters/saas/pandadoc/pandadoc.h"
#include "base/clock.h"
#include "base/timefmt.h"
#include "paged_vendor.h"

using namespace std::chrono_literals;
using pollingtest::JSON;
using pollingtest::Reply;
using pollingtest::Seen;

namespace vrx_pandadoc {
namespace {

constexpr char kKey[] = "pd-k3y-2f9e41";

struct Fixture : pollingtest::PagedVendor {
  void Start() {
    PandaDocConfig c;
    log.Attach(c.ClientOptions);
    c.APIKey = kKey;
    c.URL = server.URL("/public/v1/logs");
    auto s = NewPandaDocAdapterWithSink(base::Context(clock),
                                        std::make_unique<fakes::FakeView>(sink), c);
    ASSERT_TRUE(s) << s.error().Text();
    started = std::move(*s);
  }
};

// The vendor's time form: UTC, milliseconds, no zone.
int64_t Millis(const std::string& text) {
  return base::UnixMillis(*base::ParseRFC3339(text + "Z"));
}
std::string Text(int64_t ms) {
  std::string t = base::FormatRFC3339Nano(base::FromUnixMillis(ms));
  t.pop_back();  // the Z
  if (t.size() == 19) t += ".";
  while (t.size() < 23) t += "0";
  return t;
}

// An API log of n records spread evenly over the first window asked for, served as the
// endpoint does: records with since <= time <= to, oldest first, in pages.
struct Log {
  std::mutex mu;
  std::vector<std::pair<int64_t, std::string>> records;  // time, JSON

  Reply Serve(const Seen& s, int n) {
    std::lock_guard<std::mutex> lock(mu);
    const int64_t since = Millis(s.Query.at("since")[0]), to = Millis(s.Query.at("to")[0]);
    if (records.empty()) {
      for (int i = 0; i < n; ++i) {
        int64_t t = since + (to - since) * i / n;
        records.emplace_back(t, fmt::format(R"({{"id":"r{}","request_time":"{}"}})", i, Text(t)));
      }
    }
    const int page = std::stoi(s.Query.at("page")[0]), count = std::stoi(s.Query.at("count")[0]);
    std::string body = R"({"results":[)";
    int k = 0, skip = (page - 1) * count;
    for (const auto& [t, json] : records) {
      if (t < since || t > to || skip-- > 0) continue;
      if (k == count) break;
      body += (k++ ? "," : "") + json;
    }
    return JSON(200, body + "]}");
  }
};

TEST(PandaDoc, HalvesAWindowOfMoreThanTenFullPagesAndDeliversEachRecordOnce) {
  Fixture f;
  Log log;
  f.pages = [&](const Seen& s, int) { return log.Serve(s, 10'500); };
  f.Start();
  ASSERT_TRUE(pollingtest::RunUntil(f.clock, [&] { return f.sink->Admitted().size() >= 10'500; }));
  std::vector<base::Value> got = f.sink->Admitted();
  std::set<std::string> ids;
  for (const base::Value& r : got) ids.insert(std::string(r.at("id").as_string()));
  EXPECT_EQ(got.size(), 10'500u);
  EXPECT_EQ(ids.size(), 10'500u);
  std::vector<Seen> req = f.server.Requests();
  ASSERT_GE(req.size(), 22u);
  const std::string since = req[0].Query.at("since")[0], to = req[0].Query.at("to")[0];
  EXPECT_EQ(Millis(to) - Millis(since), 30 * 60 * 1000);
  EXPECT_EQ(req[0].Req.Headers.Get("Authorization").value_or(""), std::string("Api-Key ") + kKey);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(req[i].Query.at("page")[0], std::to_string(i + 1));
  // Then the earlier half from its first page, then the later half.
  const std::string mid = Text(Millis(since) + (Millis(to) - Millis(since)) / 2);
  EXPECT_EQ(req[10].Query.at("since")[0], since);
  EXPECT_EQ(req[10].Query.at("to")[0], mid);
  EXPECT_EQ(req[10].Query.at("page")[0], "1");
  auto later = std::find_if(req.begin(), req.end(),
                            [&](const Seen& s) { return s.Query.at("since")[0] == mid; });
  ASSERT_NE(later, req.end());
  EXPECT_EQ(later->Query.at("to")[0], to);
  EXPECT_TRUE(f.log.Errors().empty());
  EXPECT_EQ(f.log.All().find(kKey), std::string::npos);
}

TEST(PandaDoc, AnInstantThatFillsTenPagesStopsTheAdapterAfterTheOtherWindowsAreRead) {
  Fixture f;
  // More than 10,000 records share one millisecond: no window holding it can be read whole.
  std::mutex mu;
  std::optional<int64_t> crowded;
  f.pages = [&](const Seen& s, int) {
    std::lock_guard<std::mutex> lock(mu);
    const int64_t since = Millis(s.Query.at("since")[0]), to = Millis(s.Query.at("to")[0]);
    if (!crowded) crowded = since + 12'345;
    std::string body = R"({"results":[)";
    if (since <= *crowded && *crowded <= to) {
      const int first = (std::stoi(s.Query.at("page")[0]) - 1) * 1000;
      for (int i = first; i < first + 1000; ++i) {
        body += fmt::format(R"({}{{"id":"c{}","request_time":"{}"}})", i > first ? "," : "", i,
                            Text(*crowded));
      }
    }
    return JSON(200, body + "]}");
  };
  f.Start();
  // Some 230 pages of 1000 records each: the halving goes down 21 levels to one millisecond.
  ASSERT_TRUE(pollingtest::RunUntil(
      f.clock, [&] { return f.started->Stopped->IsClosed(); }, 1s, 90s));
  const std::string at = Text(*crowded);
  std::vector<std::string> errors = f.log.Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "pandadoc pagination limit reached at " + at +
                           ": cannot subdivide below one millisecond");
  // Every record of the ten pages was shipped once, before the report.
  EXPECT_EQ(f.sink->Admitted().size(), 10'000u);
  // The zero-width window was read to its tenth page, and the windows still waiting after it
  // were read too, down to the later half of the first window.
  std::vector<Seen> req = f.server.Requests();
  auto zero = std::find_if(req.begin(), req.end(), [&](const Seen& s) {
    return s.Query.at("since")[0] == at && s.Query.at("to")[0] == at &&
           s.Query.at("page")[0] == "10";
  });
  ASSERT_NE(zero, req.end());
  const int64_t since = Millis(req[0].Query.at("since")[0]), to = Millis(req[0].Query.at("to")[0]);
  EXPECT_EQ(req.back().Query.at("since")[0], Text(since + (to - since) / 2));
  EXPECT_EQ(req.back().Query.at("to")[0], Text(to));
  EXPECT_LT(zero - req.begin(), static_cast<long>(req.size()) - 1);
}

TEST(PandaDoc, RecordsWithoutATextIdAreKnownByTheirContent) {
  Fixture f;
  f.pages = [](const Seen&, int) {
    return JSON(200, R"({"results":[{"id":7,"request_time":"2026-03-10T15:10:00.000"},
                                     {"request_time":"2026-03-10T16:11:00+01:00","x":1},
                                     {"id":7,"request_time":"2026-03-10T15:10:00.000"},
                                     {"id":8,"request_time":"2026-03-10T15:10:00.000"}]})");
  };
  f.Start();
  ASSERT_TRUE(f.RunUntilCalls(2));
  EXPECT_EQ(f.sink->Admitted().size(), 3u);
  EXPECT_TRUE(f.log.Warnings().empty());
}

TEST(PandaDoc, NotFoundStopsAndABadGatewayBacksOff) {
  {
    Fixture f;
    f.pages = [](const Seen&, int) { return JSON(404, R"({"detail":"Not found."})"); };
    f.Start();
    ASSERT_TRUE(pollingtest::RunUntil(f.clock, [&] { return f.started->Stopped->IsClosed(); }));
    std::vector<std::string> errors = f.log.Errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("pandadoc api non-200: 404 Not Found\nREQUEST: http://", 0), 0u);
  }
  {
    Fixture f;
    f.pages = [](const Seen&, int n) {
      return n == 1 ? JSON(502, "<html>bad gateway</html>") : JSON(200, R"({"results":[]})");
    };
    f.Start();
    ASSERT_TRUE(f.RunUntilCalls(3));
    std::vector<Seen> req = f.server.Requests();
    EXPECT_GE(req[1].At - req[0].At, 30s);
    EXPECT_GE(req[2].At - req[1].At, 30s);
    EXPECT_FALSE(f.started->Stopped->IsClosed());
    EXPECT_EQ(f.log.Warnings()[0].rfind(
                  "poll failed; backing off for up to 30s: pandadoc api non-200: 502", 0),
              0u);
  }
}

TEST(PandaDoc, AnAnswerOfTheWrongShapeBacksOffAndTheNextOneIsRead) {
  for (const char* answer : {R"({"results":{"id":"a"}})", R"([{"id":"a"}])",
                             R"({"results":[{"id":"a"},3]})", R"({"results":[{"id":"a"})"}) {
    SCOPED_TRACE(answer);
    Fixture f;
    f.pages = [&](const Seen&, int n) {
      return n == 1 ? JSON(200, answer) : JSON(200, R"({"results":[{"id":"b"}]})");
    };
    f.Start();
    ASSERT_TRUE(pollingtest::RunUntil(f.clock, [&] { return f.sink->Admitted().size() == 1; }));
    EXPECT_EQ(f.sink->Admitted()[0].at("id").as_string(), "b");
    std::vector<std::string> warnings = f.log.Warnings();
    ASSERT_FALSE(warnings.empty());
    EXPECT_EQ(
        warnings[0].rfind("poll failed; backing off for up to 30s: pandadoc api invalid json: ", 0),
        0u)
        << warnings[0];
    EXPECT_TRUE(f.log.Errors().empty());
    EXPECT_FALSE(f.started->Stopped->IsClosed());
  }
}

TEST(PandaDoc, AnAnswerCutOffInTransferBacksOffAndTheWindowIsReadAgain) {
  Fixture f;
  f.pages = [](const Seen&, int n) -> Reply {
    if (n == 1) {
      // Fewer bytes than announced, then the connection closes: the body's start is whole JSON.
      return {
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 400\r\n\r\n"
          R"({"results":[{"id":"a"}]})",
          true};
    }
    return JSON(200, R"({"results":[{"id":"b"}]})");
  };
  f.Start();
  ASSERT_TRUE(pollingtest::RunUntil(f.clock, [&] { return f.sink->Admitted().size() == 1; }));
  EXPECT_EQ(f.sink->Admitted()[0].at("id").as_string(), "b");
  std::vector<std::string> warnings = f.log.Warnings();
  ASSERT_FALSE(warnings.empty());
  EXPECT_EQ(warnings[0].rfind("poll failed; backing off for up to 30s: http.Client.Do(): ", 0), 0u)
      << warnings[0];
  EXPECT_TRUE(f.log.Errors().empty());
  EXPECT_FALSE(f.started->Stopped->IsClosed());
  std::vector<Seen> req = f.server.Requests();
  ASSERT_GE(req.size(), 2u);
  EXPECT_EQ(req[1].Query.at("since")[0], req[0].Query.at("since")[0]);
  EXPECT_EQ(req[1].Query.at("page")[0], "1");
}

}  // namespace
}  // namespace vrx_pandadoc
