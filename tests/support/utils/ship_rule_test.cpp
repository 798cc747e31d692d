/*
 * Exercises ShipByRule, which calls a ship function with a timeout and, while the answer is
 * "buffer full", tries again as the rule says: once or repeatedly, with pauses, a limit, a warning
 * and a report. A fake client scripts the outcome of each attempt and records its timeout, while
 * Heard collects what reaches the log hooks. Tests that measure waiting run the ship on a second
 * thread against a fake clock, so an hour of retries needs no hour of real time.
 */
#include "support/utils/ship_rule.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <limits>
#include <thread>

#include "support/fake_client.h"

namespace utils {
namespace {

using namespace std::chrono_literals;

// The callbacks from Options capture this, so a Heard must outlive the options made from it. The
// mutex guards the appends; the tests read the vectors without it, which is sound only once the
// ship has returned.
struct Heard {
  std::mutex mu;
  std::vector<std::string> debug, warnings, errors;
  vrxclient::ClientOptions Options() {
    vrxclient::ClientOptions o;
    o.DebugLog = [this](const std::string& t) { add(debug, t); };
    o.OnWarning = [this](const std::string& t) { add(warnings, t); };
    o.OnError = [this](const base::Error& e) { add(errors, e.Text()); };
    return o;
  }
  void add(std::vector<std::string>& v, const std::string& t) {
    std::lock_guard lock(mu);
    v.push_back(t);
  }
};

// A client whose first `refusals` attempts find the window full, then fail with `then`.
struct Refusing {
  fakes::FakeClient client;
  explicit Refusing(int refusals, std::optional<base::Error> then = std::nullopt) {
    // The count n lives inside the mutable lambda and so carries over from one attempt to the
    // next. With refusals = 1 and no then, attempt 0 gets "buffer full" and attempt 1 gets the
    // empty optional, which means shipped.
    client.Outcome = [n = 0, refusals, then](const fakes::Message&,
                                             base::Duration) mutable -> std::optional<base::Error> {
      if (n++ < refusals) return base::Error(vrxclient::ErrBufferFull);
      return then;
    };
  }
  // Sends through ShipByRule and not straight to the client, so the recorded timeouts are the ones
  // the rule chose.
  base::Expected<void> Ship(const ShipRule& rule, const ShipScope& scope) {
    auto msg = std::make_shared<vrxclient::protocol::DataMessage>();
    return ShipByRule(rule, scope, [&](base::Duration t) { return client.Ship(msg, t); });
  }
  std::vector<base::Duration> Timeouts() {
    std::vector<base::Duration> out;
    for (const fakes::Attempt& a : client.Attempts()) out.push_back(a.Timeout);
    return out;
  }
};

TEST(ShipRule, OnceMoreAfterAFullWindowWarnedAndReported) {
  struct Case {
    const char* name;
    ShipRule rule;
    int refusals;
    bool shipped;
    // One entry per attempt, in order, so the length also fixes how many attempts were made.
    std::vector<base::Duration> timeouts;
    std::vector<std::string> warnings, debug, errors;
  };
  // With .First = 5s and one refusal, the attempts get 5s and then 1h, which is the second timeout
  // when .Then is left out. With .Then = 0s and two refusals, they get 5s and 0s, and the second
  // "buffer full" becomes the result.
  const Case cases[] = {
      {"room at once", {.First = 5s}, 0, true, {5s}, {}, {}, {}},
      {"falling behind", {.First = 5s}, 1, true, {5s, 1h}, {"stream falling behind"}, {}, {}},
      {"still full",
       {.First = 5s, .Then = 0s},
       2,
       false,
       {5s, 0s},
       {"stream falling behind"},
       {},
       {"Ship(): buffer full"}},
      {"as debug, with a prefix, unreported",
       {.First = 10s, .WarnAsDebug = true, .Prefix = "x: ", .Report = false},
       2,
       false,
       {10s, 1h},
       {},
       {"x: stream falling behind"},
       {}},
      {"never warned", {.First = 5s, .WarnAfter = std::nullopt}, 1, true, {5s, 1h}, {}, {}, {}},
  };
  for (const Case& c : cases) {
    Heard heard;
    const vrxclient::ClientOptions log = heard.Options();
    Refusing r(c.refusals);
    EXPECT_EQ(r.Ship(c.rule, {.Log = log}).has_value(), c.shipped) << c.name;
    EXPECT_EQ(r.Timeouts(), c.timeouts) << c.name;
    EXPECT_EQ(heard.warnings, c.warnings) << c.name;
    EXPECT_EQ(heard.debug, c.debug) << c.name;
    EXPECT_EQ(heard.errors, c.errors) << c.name;
  }
}

TEST(ShipRule, AClosingClientIsNotReportedButStopsWhenAsked) {
  Heard heard;
  const vrxclient::ClientOptions log = heard.Options();
  Event stop;
  Refusing closed(0, base::Error(vrxclient::ErrClientClosed));
  // Reporting and stopping are decided apart: this failure stays out of the error log and still
  // sets the stop event.
  auto r = closed.Ship({.StopOnFailure = true}, {.Log = log, .Stop = &stop});
  EXPECT_TRUE(r.error().Is(vrxclient::ErrClientClosed));
  EXPECT_TRUE(heard.errors.empty());
  EXPECT_TRUE(stop.IsSet());

  Refusing refused(0, base::Error("refused"));
  Event untouched;
  EXPECT_EQ(refused.Ship({}, {.Log = log, .Stop = &untouched}).error().Text(), "refused");
  EXPECT_EQ(heard.errors, std::vector<std::string>{"Ship(): refused"});
  EXPECT_FALSE(untouched.IsSet());  // going on is the default
}

// Runs ship on its own thread, advancing the fake clock by `step` whenever it waits, until it
// returns. A ship that never returns is cancelled after a minute of real time and fails the
// test rather than hanging it.
base::Expected<void> OnFakeTime(
    base::FakeClock& clock, base::Duration step,
    const std::function<base::Expected<void>(const base::Context&)>& ship) {
  // The context carries the fake clock, so waits made through it end when the loop below moves
  // that clock.
  base::CancelSource cancel{base::Context(clock)};
  std::atomic<bool> done{false};
  base::Expected<void> got;
  std::thread t([&] {
    // got is a plain variable: the ship's thread writes it, and the caller's thread reads it only
    // after join.
    got = ship(cancel.GetContext());
    done = true;
  });
  const auto giveUp = std::chrono::steady_clock::now() + 60s;
  while (!done && std::chrono::steady_clock::now() < giveUp) {
    // Advancing only when something waits keeps fake time from running on during an attempt, so
    // the gaps between attempts can be compared exactly.
    if (clock.Waiting() > 0) clock.Advance(step);
    std::this_thread::yield();
  }
  // Taken before the cancel, because a cancelled ship also returns and sets done, which would hide
  // that it had not ended by itself.
  const bool ended = done;
  if (!ended) cancel.Cancel();
  t.join();
  EXPECT_TRUE(ended) << "the ship did not end";
  return got;
}

// Steps within a deadline, each waiting out its slice of fake time: the tracked collectors'
// form. "buffer full" once the limit has passed, warned about once, ten seconds in.
TEST(ShipRule, StepsWithinADeadlineOnTheContextsClock) {
  base::FakeClock clock;
  Heard heard;
  const vrxclient::ClientOptions log = heard.Options();
  // More refusals than the test can use up, so it is the limit that ends the retries.
  Refusing r(1 << 30);
  const ShipRule rule{.First = 250ms,
                      .Then = 250ms,
                      .Repeat = true,
                      .Limit = 3610s,
                      .Pause = std::nullopt,
                      .WarnAfter = 10s,
                      .Report = false};
  const base::Instant start = clock.Steady();
  base::Expected<void> got = OnFakeTime(
      clock, 5s, [&](const base::Context& ctx) { return r.Ship(rule, {.Log = log, .Ctx = &ctx}); });
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(vrxclient::ErrBufferFull));
  EXPECT_GE(clock.Steady() - start, 3610s);
  // 3610 seconds hold 3610 * 4 = 14440 slices of 250 ms; the 2 leaves room for attempts at either
  // end.
  EXPECT_LT(r.Timeouts().size(), 3610u * 4 + 2);  // no attempt shorter than its slice
  EXPECT_EQ(heard.warnings, std::vector<std::string>{"stream falling behind"});
  EXPECT_TRUE(heard.errors.empty());
}

// Every step after a "buffer full" waits first, the first step included: the rest of the
// previous attempt's slice, or the fixed pause.
TEST(ShipRule, EachStepWaitsBeforeItsAttempt) {
  struct Case {
    const char* name;
    std::optional<base::Duration> pause;
    base::Duration gap;  // fake time between one attempt and the next
  };
  // The fake client answers without using any of its timeout, so with no pause set the full 250 ms
  // slice is left to wait out. A pause of 10 ms takes the place of that wait.
  const Case cases[] = {{"rest of the slice", std::nullopt, 250ms}, {"fixed pause", 10ms, 10ms}};
  for (const Case& c : cases) {
    base::FakeClock clock;
    const base::Instant start = clock.Steady();
    const vrxclient::ClientOptions log;
    std::vector<base::Instant> at;
    fakes::FakeClient client;
    client.Outcome = [&](const fakes::Message&, base::Duration) -> std::optional<base::Error> {
      at.push_back(clock.Steady());
      // Three refusals and a success make four attempts, and so three gaps to measure.
      if (at.size() < 4) return base::Error(vrxclient::ErrBufferFull);
      return std::nullopt;
    };
    auto msg = std::make_shared<vrxclient::protocol::DataMessage>();
    const ShipRule rule{
        .First = 250ms, .Then = 250ms, .Repeat = true, .Pause = c.pause, .WarnAfter = {}};
    // A step of 1 ms lands exactly on both wake-up times, 10 ms and 250 ms; a coarse step such as
    // the 5 s above would overshoot them.
    EXPECT_TRUE(OnFakeTime(clock, 1ms, [&](const base::Context& ctx) {
      return ShipByRule(rule, {.Log = log, .Ctx = &ctx},
                        [&](base::Duration t) { return client.Ship(msg, t); });
    })) << c.name;
    ASSERT_EQ(at.size(), 4u) << c.name;
    EXPECT_EQ(at[0], start) << c.name << ": the first attempt waits for nothing";
    for (size_t i = 1; i < at.size(); ++i)
      EXPECT_EQ(at[i] - at[i - 1], c.gap) << c.name << " " << i;
  }
}

TEST(ShipRule, StepsEndAtTheStopOrTheContextsEnd) {
  Heard heard;
  const vrxclient::ClientOptions log = heard.Options();
  {
    // Stopped: the last "buffer full" is the failure, and it is reported.
    Event stop;
    fakes::FakeClient client;
    int calls = 0;
    client.Outcome = [&](const fakes::Message&, base::Duration) {
      // Set during the fifth attempt, so that attempt's own "buffer full" is the result and a
      // sixth must not follow.
      if (++calls == 5) stop.Set();
      return std::optional<base::Error>(base::Error(vrxclient::ErrBufferFull));
    };
    auto msg = std::make_shared<vrxclient::protocol::DataMessage>();
    auto r = ShipByRule({.First = 1s, .Then = 1s, .Repeat = true}, {.Log = log, .Stop = &stop},
                        [&](base::Duration t) { return client.Ship(msg, t); });
    EXPECT_TRUE(r.error().Is(vrxclient::ErrBufferFull));
    EXPECT_EQ(calls, 5);
    EXPECT_EQ(heard.errors, std::vector<std::string>{"Ship(): buffer full"});
  }
  {
    // The context's end is no failure: its error, unreported, and no stop.
    base::CancelSource cancel;
    Event stop;
    fakes::FakeClient client;
    int calls = 0;
    client.Outcome = [&](const fakes::Message&, base::Duration) {
      // Cancelled during the third attempt, which still answers "buffer full". The context's error
      // takes precedence over that answer, whereas a stop event lets it through as the result.
      if (++calls == 3) cancel.Cancel();
      return std::optional<base::Error>(base::Error(vrxclient::ErrBufferFull));
    };
    auto msg = std::make_shared<vrxclient::protocol::DataMessage>();
    const base::Context ctx = cancel.GetContext();
    auto r = ShipByRule({.First = 1s, .Then = 1s, .Repeat = true, .StopOnFailure = true},
                        {.Log = log, .Ctx = &ctx, .Stop = &stop},
                        [&](base::Duration t) { return client.Ship(msg, t); });
    EXPECT_TRUE(r.error().Is(base::ErrCancelled));
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(heard.errors.size(), 1u);  // only the one above
    EXPECT_FALSE(stop.IsSet());
  }
}

TEST(ShipRule, ACallerThatRationsTheWarningHearsEveryFullWindow) {
  Heard heard;
  const vrxclient::ClientOptions log = heard.Options();
  Refusing r(3);
  int heardFull = 0;
  // FallingBehind replaces the logged warning and is called once for each refusal: three refusals,
  // three calls, and nothing in warnings.
  EXPECT_TRUE(r.Ship({.First = 1s, .Then = 1s, .Repeat = true},
                     {.Log = log, .FallingBehind = [&] { ++heardFull; }}));
  EXPECT_EQ(heardFull, 3);
  EXPECT_TRUE(heard.warnings.empty());
}

TEST(WriteTimeout, UnsetTakesTheDefaultAndHugeValuesSaturate) {
  EXPECT_EQ(WriteTimeout(0), 600s);
  EXPECT_EQ(WriteTimeout(0, 10s), 10s);
  EXPECT_EQ(WriteTimeout(5), 5s);
  // The last value is 9223372036 + 1, the smallest number of whole seconds that no longer fits in
  // 64-bit signed nanoseconds. The first two do not even fit in a signed 64-bit integer, so a
  // plain cast would turn them negative.
  for (uint64_t huge : {uint64_t{1} << 63, std::numeric_limits<uint64_t>::max(),
                        uint64_t{std::numeric_limits<int64_t>::max()} / 1'000'000'000 + 1}) {
    EXPECT_EQ(WriteTimeout(huge), base::kMaxDuration) << huge;
  }
}

}  // namespace
}  // namespace utils
