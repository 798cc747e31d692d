/*
 * Runs the Sublime adapter on a fake clock against a small in-memory audit log, then checks its
 * requests, the events it ships and its log lines. A test fills the AuditLog, starts the adapter
 * through the Fixture, advances the clock until a condition holds and inspects the recorded
 * requests. The expected poll is a one-event probe followed by pages of up to 500 over a time
 * window. Successive windows overlap by 30 seconds, so an event may be read twice but must be
 * shipped once.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "adapters/saas/sublime/sublime.h"
#include "base/timefmt.h"
#include "paged_vendor.h"
#include "support/utils/retry_after.h"

using namespace std::chrono_literals;
using pollingtest::JSON;
using pollingtest::Reply;
using pollingtest::Seen;

namespace vrx_sublime {
namespace {

constexpr char kKey[] = "sub-k3y-99120";

// "Tue, 10 Mar 2026 15:20:00 GMT".
std::string HTTPDate(base::SysTime t) {
  // 1 January 1970 was a Thursday, so the list begins there and the day count modulo 7 indexes it.
  // For 10 March 2026 the count is 20522, remainder 5: Tue.
  static constexpr const char* kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const base::CivilTime c = base::ToCivil(t);
  const int64_t days = base::UnixSeconds(t) / 86400;
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[days % 7], c.Day,
                     kMonths[c.Month - 1], c.Year, c.Hour, c.Minute, c.Second);
}

// The audit log as the API keeps it: events by creation time on the API's clock, which runs
// `offset` from the host's, listed newest first within [gte, lt) and paged by limit and offset.
struct AuditLog {
  // Guards events and fail, which the test and the server's handler both touch; code that writes
  // to events directly must take it too.
  std::mutex mu;
  std::multimap<base::SysTime, std::string> events;  // creation time, JSON
  base::Duration offset{0};
  base::Clock* clock = nullptr;
  std::optional<Reply> fail;  // the next answer, once

  // extra is pasted in before the closing brace, so a non-empty value has to begin with a comma.
  void Add(base::SysTime at, const std::string& id, const std::string& extra = "") {
    std::lock_guard<std::mutex> lock(mu);
    events.emplace(at, fmt::format(R"({{"id":"{}","created_at":"{}"{}}})", id,
                                   base::FormatRFC3339Nano(at), extra));
  }
  base::SysTime APINow() const { return clock->Now() + offset; }

  // Filters by time, skips offset matches, then takes up to limit. With limit 500 and offset 500
  // it returns the 501st to the 1000th newest event of the window.
  Reply Serve(const Seen& s) {
    std::lock_guard<std::mutex> lock(mu);
    if (fail) {
      Reply r = *fail;
      fail.reset();
      return r;
    }
    const base::SysTime gte = *base::ParseRFC3339(s.Query.at("created_at[gte]")[0]);
    std::optional<base::SysTime> lt;
    if (s.Query.count("created_at[lt]")) lt = *base::ParseRFC3339(s.Query.at("created_at[lt]")[0]);
    const size_t limit = std::stoul(s.Query.at("limit")[0]);
    size_t skip = s.Query.count("offset") ? std::stoul(s.Query.at("offset")[0]) : 0;
    std::string body = R"({"events":[)";
    size_t n = 0;
    for (auto it = events.rbegin(); it != events.rend() && n < limit; ++it) {
      // Tested before skip is spent, so offset counts events inside the window and not stored
      // ones.
      if (it->first < gte || (lt && it->first >= *lt)) continue;
      if (skip > 0) {
        --skip;
        continue;
      }
      body += (n++ ? "," : "") + it->second;
    }
    // The one place where the API's clock shows in an answer, in whole seconds.
    return JSON(200, body + "]}", {{"Date", HTTPDate(APINow())}});
  }
};

struct Fixture : pollingtest::PagedVendor {
  base::SysTime begun = clock.Now();
  // Shared with the vendor's handler, which outlives the members of this derived fixture.
  std::shared_ptr<AuditLog> log_ = std::make_shared<AuditLog>();
  AuditLog& audit = *log_;
  Fixture() {
    audit.clock = &clock;
    // Captures the shared pointer by value, so the log lives as long as the handler.
    pages = [a = log_](const Seen& s, int) { return a->Serve(s); };
  }
  void Start() {
    SublimeConfig c;
    log.Attach(c.ClientOptions);
    c.APIKey = kKey;
    // The adapter must strip both slashes, or the path seen by the server would not match.
    c.BaseURL = server.URL() + "//";
    auto s =
        NewSublimeAdapterWithSink(base::Context(clock), std::make_unique<fakes::FakeView>(sink), c);
    ASSERT_TRUE(s) << s.error().Text();
    started = std::move(*s);
  }
  // Ids in the order of admission. Each record needs a string id, so the test with id-less events
  // counts records instead.
  std::vector<std::string> Shipped() {
    std::vector<std::string> ids;
    for (const base::Value& v : sink->Admitted()) ids.emplace_back(v.at("id").as_string());
    return ids;
  }
};

base::SysTime Gte(const Seen& s) { return *base::ParseRFC3339(s.Query.at("created_at[gte]")[0]); }
base::SysTime Lt(const Seen& s) { return *base::ParseRFC3339(s.Query.at("created_at[lt]")[0]); }

TEST(Sublime, ReadsFromTheStartToTheAPIsPresentOnItsClockAndWarnsOnce) {
  Fixture f;
  f.audit.offset = -2min;  // the host's clock is two minutes ahead
  const base::SysTime start = f.begun - 2min;
  // Lies inside the first window, which reaches 30 seconds behind the start, so the API returns it
  // and the adapter has to drop it.
  f.audit.Add(start - 20s, "before-start");
  f.audit.Add(start + 5s, "a");
  f.audit.Add(start + 10s, "b");
  f.audit.Add(start + 29s, "c");  // read again by the next window's overlap
  f.Start();
  ASSERT_TRUE(pollingtest::RunUntil(f.clock, [&] { return f.sink->Admitted().size() >= 3; }));
  f.audit.Add(start + 40s, "d");
  ASSERT_TRUE(pollingtest::RunUntil(f.clock, [&] { return f.sink->Admitted().size() >= 4; }));
  ASSERT_TRUE(f.RunUntilCalls(7));
  EXPECT_EQ(f.Shipped(), (std::vector<std::string>{"a", "b", "c", "d"}));

  std::vector<Seen> req = f.server.Requests();
  // The probe asks from the start by the host's clock; the window from the start by the API's.
  EXPECT_EQ(req[0].Path, "/v0/audit-log/events");
  EXPECT_EQ(req[0].At - f.begun, 30s);
  EXPECT_EQ(req[0].Query.at("limit")[0], "1");
  EXPECT_EQ(Gte(req[0]), f.begun);
  EXPECT_EQ(req[0].Req.Headers.Get("Authorization").value_or(""), std::string("Bearer ") + kKey);
  EXPECT_EQ(req[1].Query.at("limit")[0], "500");
  EXPECT_EQ(req[1].Query.at("offset")[0], "0");
  EXPECT_EQ(Gte(req[1]), start - 30s);
  // The first poll comes at begun + 30s by the host, which is start + 30s by the API: the window's
  // end.
  EXPECT_EQ(Lt(req[1]), start + 30s);
  // The next poll: a probe from the cursor, then one window from there.
  EXPECT_EQ(Gte(req[2]), start + 30s);
  // The cursor stands at start + 30s, and the overlap takes the window 30 seconds further back.
  EXPECT_EQ(Gte(req[3]), start);
  EXPECT_EQ(Lt(req[3]), start + 60s);
  EXPECT_EQ(f.log.Warnings(),
            std::vector<std::string>{
                "sublime: host clock differs from the Sublime API clock by 2m0s; compensating"});
  EXPECT_TRUE(f.log.Errors().empty());
  EXPECT_EQ(f.log.All().find(kKey), std::string::npos);
}

TEST(Sublime, AWindowOfMoreThanAHundredFullPagesIsHalvedAndShipsOldestFirst) {
  Fixture f;
  // 60,000 events over the first 30 seconds after the start.
  for (int i = 0; i < 60'000; ++i) {
    // Events lie 0.5 ms apart. Five-digit ids make text order equal time order, which the sort
    // check below needs.
    f.audit.Add(f.begun + std::chrono::microseconds(int64_t{500} * i), fmt::format("e{:05d}", i));
  }
  f.Start();
  ASSERT_TRUE(pollingtest::RunUntil(
      f.clock, [&] { return f.sink->Admitted().size() >= 60'000; }, 1s, 120s));
  std::vector<std::string> got = f.Shipped();
  ASSERT_EQ(got.size(), 60'000u);
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), 60'000u);
  std::vector<Seen> req = f.server.Requests();
  // The probe, a hundred full pages of the whole window, then its first half from offset 0.
  ASSERT_GT(req.size(), 102u);
  // The hundredth page starts at 99 * 500 = 49500. After it 50,000 events are read and 10,000 are
  // left, so the window is cut.
  EXPECT_EQ(req[100].Query.at("offset")[0], "49500");
  EXPECT_EQ(req[101].Query.at("offset")[0], "0");
  EXPECT_EQ(Gte(req[101]), Gte(req[1]));
  // The end moves from begun + 30s to begun + 15s. That half holds 30,000 events, or 60 pages,
  // which is within the hundred.
  EXPECT_EQ(Lt(req[101]) - f.begun, (Lt(req[1]) - f.begun) / 2);
  EXPECT_TRUE(f.log.Warnings().empty());
}

TEST(Sublime, EventsWithoutAnIdOrAReadableTimeAreShippedOnce) {
  Fixture f;
  {
    std::lock_guard<std::mutex> lock(f.audit.mu);
    const std::string t = base::FormatRFC3339(f.begun + 5s);
    f.audit.events.emplace(f.begun + 5s, R"({"created_at":")" + t + R"(","n":1})");
    // Differs from the event before in n alone, so the two can be told apart just by their
    // content.
    f.audit.events.emplace(f.begun + 6s, R"({"created_at":")" + t + R"(","n":2})");
    f.audit.events.emplace(f.begun + 7s, R"({"id":"odd","created_at":"yesterday"})");
  }
  f.Start();
  ASSERT_TRUE(pollingtest::RunUntil(f.clock, [&] { return f.sink->Admitted().size() >= 3; }));
  ASSERT_TRUE(f.RunUntilCalls(6));  // two more polls read the same events again
  EXPECT_EQ(f.sink->Admitted().size(), 3u);
  EXPECT_EQ(f.log.Warnings(), std::vector<std::string>{"sublime: audit event with unparseable "
                                                       "created_at \"yesterday\" shipped as-is"});
}

TEST(Sublime, ARefusedProbeIsReportedEachPollAndNothingMoves) {
  Fixture f;
  f.pages = [&](const Seen&, int) { return JSON(401, std::string("no such key ") + kKey); };
  f.Start();
  ASSERT_TRUE(pollingtest::RunUntil(f.clock, [&] { return f.log.Errors().size() >= 2; }));
  std::vector<Seen> req = f.server.Requests();
  // The second request repeats the first exactly: no window request followed the refused probe,
  // and the lower bound did not move.
  EXPECT_EQ(req[1].Req.Target, req[0].Req.Target);
  EXPECT_EQ(req[1].At - req[0].At, 30s);
  std::vector<std::string> errors = f.log.Errors();
  ASSERT_GE(errors.size(), 2u);
  EXPECT_EQ(errors[0], "sublime api non-200: 401 Unauthorized\nRESPONSE: no such key [REDACTED]");
}

TEST(Sublime, AFailedPageEndsThePollWithNothingOfItsWindowShipped) {
  Fixture f;
  for (int i = 0; i < 600; ++i)
    f.audit.Add(f.begun + std::chrono::milliseconds(i), "e" + std::to_string(i));
  f.pages = [a = f.log_](const Seen& s, int n) -> Reply {
    // Request 1 is the probe and request 2 brings 500 of the 600 events, so this one asks for the
    // last 100.
    if (n == 3) return JSON(502, "bad gateway");  // the window's second page, once
    return a->Serve(s);
  };
  f.Start();
  ASSERT_TRUE(pollingtest::RunUntil(f.clock, [&] { return f.sink->Admitted().size() >= 600; }));
  std::vector<Seen> req = f.server.Requests();
  ASSERT_GE(req.size(), 6u);
  EXPECT_EQ(req[3].At - req[2].At, 30s);
  EXPECT_EQ(Gte(req[3]), f.begun);  // the next probe still asks from the start
  EXPECT_EQ(Gte(req[4]), Gte(req[1]));
  EXPECT_EQ(f.log.Errors(), std::vector<std::string>{"sublime api non-200: 502 Bad Gateway\n"
                                                     "RESPONSE: bad gateway"});
  EXPECT_EQ(f.Shipped().size(), 600u);
}

TEST(Sublime, CloseDuringAHungPageReturnsPromptlyAndShipsNothingOfTheWindow) {
  // Declared before the fixture so that it is destroyed after it; the handler refers to it.
  pollingtest::Gate gate;
  Fixture f;
  for (int i = 0; i < 600; ++i) {
    f.audit.Add(f.begun + std::chrono::milliseconds(i), "e" + std::to_string(i));
  }
  f.pages = [&gate, a = f.log_](const Seen& s, int n) {
    if (n == 3) gate.Wait();  // the window's second page
    return a->Serve(s);
  };
  f.Start();
  ASSERT_TRUE(f.RunUntilCalls(3));
  EXPECT_TRUE(pollingtest::ClosesPromptly(*f.started->Adapter, gate));
  // The first page's 500 events were already read, but nothing ships until the window is complete.
  EXPECT_TRUE(f.sink->Admitted().empty());
  EXPECT_TRUE(f.log.Errors().empty());
}

TEST(Sublime, ValidateNamesWhatIsMissingAndFillsTheDefaults) {
  SublimeConfig c;
  EXPECT_EQ(c.Validate().error().Text(), "client_options: missing oid");
  c.ClientOptions.Identity.Oid = "7e0b2e8c-3f1a-4c55-9a51-2d4f8b1e6a10";
  c.ClientOptions.Identity.InstallationKey = "k";
  c.ClientOptions.Platform = "json";
  EXPECT_EQ(c.Validate().error().Text(), "missing api key");
  c.APIKey = "k";
  c.BaseURL = "https://example.test//";
  EXPECT_TRUE(c.Validate());
  // Validate edits the config in place: both slashes go, and the unset interval becomes 30
  // seconds.
  EXPECT_EQ(c.BaseURL, "https://example.test");
  EXPECT_EQ(c.PollInterval, 30s);
}

}  // namespace
}  // namespace vrx_sublime
