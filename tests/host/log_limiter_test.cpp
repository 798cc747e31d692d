/*
 * Checks how LogLimiter holds back repeats, limits the rate and sums up what it left out. The
 * LimiterTest cases move a fake clock by hand and collect the lines in out, so the order of Log,
 * Advance and Flush is the scenario. Flush(false) writes the summaries that are due; Flush(true)
 * writes pending ones at once and ends the limiting. The FlushLogLimiters tests use the
 * process-wide flush instead, on limiters left tracked.
 */
#include "host/log_limiter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "os/localtime.h"

namespace host {
namespace {

using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

struct Written {
  std::string Level;
  base::SysTime Ts;
  std::string Msg;
};

class LimiterTest : public ::testing::Test {
 protected:
  std::shared_ptr<LogLimiter> make(bool disabled = false) {
    LogLimiter::Options o;
    o.Disabled = disabled;
    // These limiters are flushed by hand through their own Flush.
    o.Tracked = false;
    o.Clock = &clock;
    o.Out = [this](std::string_view level, base::SysTime ts, std::string_view msg) {
      std::lock_guard lk(mu);
      // The views are copied into strings, since they need not outlive the call.
      out.push_back({std::string(level), ts, std::string(msg)});
    };
    return std::make_shared<LogLimiter>(o);
  }
  std::vector<std::string> msgs() {
    std::vector<std::string> r;
    for (auto& w : out) r.push_back(w.Msg);
    return r;
  }

  base::FakeClock clock;
  std::mutex mu;
  std::vector<Written> out;
};

TEST_F(LimiterTest, RepeatWithinWindowIsSummarisedAfterIt) {
  auto l = make();
  l->Log("WRN", "disk slow");
  clock.Advance(seconds(10));
  // The summary must give the time of the held-back repeat, not that of the line already written.
  const base::SysTime second = clock.Now();
  l->Log("WRN", "disk slow");
  ASSERT_THAT(msgs(), ElementsAre("disk slow"));

  clock.Advance(seconds(40));  // still inside the window: nothing to say yet
  l->Flush(false);
  ASSERT_EQ(out.size(), 1u);

  // 10 + 40 + 15 = 65 seconds after the first line, so its window is over.
  clock.Advance(seconds(15));
  l->Flush(false);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].Level, "WRN");
  // With a single repeat the first and the last time are the same.
  EXPECT_EQ(out[1].Msg, "last message repeated 1 more time(s) between " + os::LogStamp(second) +
                            " and " + os::LogStamp(second) + ": disk slow");
}

TEST_F(LimiterTest, LineAfterTheWindowBringsTheSummaryNotItself) {
  auto l = make();
  l->Log("DBG", "tick");
  clock.Advance(seconds(1));
  l->Log("DBG", "tick");
  clock.Advance(seconds(60));
  l->Log("DBG", "tick");  // window over with a repeat pending: the summary replaces it
  ASSERT_EQ(out.size(), 2u);
  EXPECT_THAT(out[1].Msg, HasSubstr("repeated 1 more time(s)"));
  clock.Advance(seconds(61));
  l->Flush(false);  // the third line opened a new window as its first repeat
  ASSERT_EQ(out.size(), 3u);
  EXPECT_THAT(out[2].Msg, HasSubstr("repeated 1 more time(s)"));
}

TEST_F(LimiterTest, SteadyRepeatIsWrittenOnceAndSummarisedOncePerWindow) {
  auto l = make();
  for (int i = 0; i < 600; ++i) {
    l->Log("WRN", "peer gone");
    clock.Advance(seconds(1));
    // Flushes after the 5th, 10th, 15th line and so on, which is once in five seconds.
    if (i % 5 == 4) l->Flush(false);  // the flusher's pace
  }
  int written = 0, summaries = 0;
  for (auto& w : out) {
    if (w.Msg == "peer gone") ++written;
    if (w.Msg.find("last message repeated") == 0) ++summaries;
  }
  EXPECT_EQ(written, 1);
  // Ten one-minute windows fit into 600 seconds; nine is accepted too, as the last window may
  // still be open at the end.
  EXPECT_GE(summaries, 9);
  EXPECT_LE(summaries, 10);
}

// Ports from 32768 up are replaced, so 32767, 8080 and 22 still tell two lines apart. The address
// itself stays, including an IPv6 zone such as %eth0.
TEST(NormalizeLogKey, EphemeralPortsOnly) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"conn from 10.0.0.5:50123 closed", "conn from 10.0.0.5:<port> closed"},
      {"conn from 10.0.0.5:8080 closed", "conn from 10.0.0.5:8080 closed"},
      {"10.0.0.5:32768", "10.0.0.5:<port>"},
      {"10.0.0.5:32767", "10.0.0.5:32767"},
      {"[fe80::1%eth0]:40000 and [::1]:22", "[fe80::1%eth0]:<port> and [::1]:22"},
      {"a 1.2.3.4:123456 b", "a 1.2.3.4:123456 b"},  // six digits: no word boundary after five
      {"no address here", "no address here"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeLogKey(c.in), c.want) << c.in;
}

TEST_F(LimiterTest, PortNormalisationMakesOneKey) {
  auto l = make();
  l->Log("WRN", "refused 10.0.0.5:50123");
  l->Log("WRN", "refused 10.0.0.5:50999");
  l->Log("WRN", "refused 10.0.0.5:8080");
  l->Log("WRN", "refused 10.0.0.5:8081");
  // Ports 50123 and 50999 give one key, so the second line is held back; 8080 and 8081 remain two
  // keys.
  EXPECT_THAT(msgs(), ElementsAre("refused 10.0.0.5:50123", "refused 10.0.0.5:8080",
                                  "refused 10.0.0.5:8081"));
  l->Flush(true);
  // Only the key is normalised: the summary quotes the held-back line with its real port, 50999.
  EXPECT_EQ(out.back().Msg, "last message repeated 1 more time(s) between " +
                                os::LogStamp(clock.Now()) + " and " + os::LogStamp(clock.Now()) +
                                ": refused 10.0.0.5:50999");
}

TEST_F(LimiterTest, RateLimitPerLevelWithDroppedSummary) {
  auto l = make();
  for (int i = 0; i < 3001; ++i) l->Log("DBG", "line " + std::to_string(i));
  // Another level has its own allowance, so this line passes although DBG has run out.
  l->Log("WRN", "other level");
  ASSERT_EQ(out.size(), 3001u);
  EXPECT_EQ(out[2999].Msg, "line 2999");
  EXPECT_EQ(out[3000].Msg, "other level");

  // Taken before the clock moves, as the summary names the time of the drop.
  const base::SysTime dropped = clock.Now();
  // Five seconds bring back about 5 x 50 = 250 tokens, enough for the line logged at the end.
  clock.Advance(seconds(5));
  l->Flush(false);
  ASSERT_EQ(out.size(), 3002u);
  EXPECT_EQ(out.back().Level, "DBG");
  EXPECT_EQ(out.back().Msg, "log rate limit (3000/min) reached: dropped 1 DBG line(s) since " +
                                os::LogStamp(dropped) + ", last dropped: line 3000");

  // Tokens come back at 50 a second.
  l->Log("DBG", "after refill");
  EXPECT_EQ(out.back().Msg, "after refill");
}

TEST_F(LimiterTest, KeysBeyondTheLimitAreNotDeduplicated) {
  LogLimiter::Options o;
  o.Tracked = false;
  o.Clock = &clock;
  o.MaxKeys = 2;
  o.Out = [this](std::string_view, base::SysTime, std::string_view m) {
    out.push_back({"", {}, std::string(m)});
  };
  LogLimiter l(o);
  for (const char* m : {"a", "b", "c", "c", "a"}) l.Log("DBG", m);
  // "a" and "b" take both key slots, so "c" is written twice, while the second "a" is still
  // recognised and held back.
  EXPECT_THAT(msgs(), ElementsAre("a", "b", "c", "c"));
}

TEST_F(LimiterTest, DisabledAndFinalPassEverythingThrough) {
  auto off = make(true);
  for (int i = 0; i < 3; ++i) off->Log("WRN", "same");
  EXPECT_EQ(out.size(), 3u);

  out.clear();
  auto l = make();
  l->Log("ERR", "boom");
  l->Log("ERR", "boom");
  l->Flush(true);  // the pending repeat is summarised even inside its window
  ASSERT_EQ(out.size(), 2u);
  EXPECT_THAT(out[1].Msg, HasSubstr("repeated 1 more time(s)"));
  l->Log("ERR", "boom");
  l->Log("ERR", "boom");
  // After the final flush a repeat is no longer held back: 2 lines before it and 2 after make 4.
  EXPECT_EQ(out.size(), 4u);
}

// The final flush is process-wide and one-way, so it runs in a child process.
TEST(FlushLogLimiters, ExitProcessPrintsPendingSummariesFirst) {
  // In this style the child starts the test binary afresh and runs only this test, so no thread or
  // limiter of the parent is carried over. The lines go to standard error because that is the
  // stream EXPECT_EXIT compares.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        LogLimiter::Options o;
        o.Out = [](std::string_view level, base::SysTime, std::string_view m) {
          std::fprintf(stderr, "%.*s %.*s\n", int(level.size()), level.data(), int(m.size()),
                       m.data());
        };
        auto l = std::make_shared<LogLimiter>(o);
        l->Log("WRN", "again");
        l->Log("WRN", "again");
        ExitProcess(3);
      },
      ::testing::ExitedWithCode(3), "WRN again\nWRN last message repeated 1 more time");
}

TEST(FlushLogLimiters, PeriodicFlushReachesRegisteredLimiters) {
  // The clock and got are declared before the limiter and so outlive it; it keeps a pointer to one
  // and a reference to the other.
  base::FakeClock clock;
  std::vector<std::string> got;
  LogLimiter::Options o;
  o.Clock = &clock;
  o.Out = [&](std::string_view, base::SysTime, std::string_view m) { got.emplace_back(m); };
  auto l = std::make_shared<LogLimiter>(o);
  l->Log("WRN", "x");
  l->Log("WRN", "x");
  clock.Advance(seconds(61));
  FlushLogLimiters(false);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_THAT(got[1], HasSubstr("repeated 1 more time(s)"));
  // The entry restarted its window with no repeats: the next flush past it makes it idle.
  clock.Advance(seconds(61));
  FlushLogLimiters(false);
  EXPECT_EQ(l.use_count(), 1);  // the registry let it go
}

}  // namespace
}  // namespace host
