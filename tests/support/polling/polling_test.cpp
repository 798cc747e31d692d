/*
 * Tests the polling helpers from the small parts up: retry settings and loop, poll windows and
 * their failure budget, record keys and links, the token cache, then the shipper, runtime and
 * fetch loop that join them. Time comes from a fake clock, so minutes of waiting pass in moments,
 * but a thread that waits on it stays put until another one advances it or raises the stop. The
 * tests of the upper parts share a harness and judge a run by what its sink and log recorded.
 * Where threads have to meet, short real sleeps and bounded real waits are used, so most missed
 * meetings fail instead of hanging.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/durations.h"
#include "base/timefmt.h"
#include "harness.h"
#include "lib/vrxclient/errors.h"
#include "support/fake_client.h"
#include "support/polling/cursor_guard.h"
#include "support/polling/id_map.h"
#include "support/polling/log_request.h"
#include "support/polling/records.h"
#include "support/polling/retry.h"
#include "support/polling/runtime.h"
#include "support/polling/tasks.h"
#include "support/polling/token_cache.h"
#include "support/polling/windowed.h"
#include "support/utils/retry_after.h"

using namespace std::chrono_literals;

namespace polling {
namespace {

// The parse result is dereferenced unchecked, so the argument has to be a valid RFC 3339 time.
base::SysTime At(const char* rfc3339) { return *base::ParseRFC3339(rfc3339); }

TEST(RetrySettings, DoublesFromTheBaseUpToTheCapAndRetriesOnlyTransientFailures) {
  RetrySettings s;  // 5 s, 30 s, 3 attempts
  EXPECT_EQ(s.DelayAfter(1), 5s);
  EXPECT_EQ(s.DelayAfter(2), 10s);
  EXPECT_EQ(s.DelayAfter(3), 20s);
  // Three doublings of 5 s would give 40 s; the cap holds it at 30 s.
  EXPECT_EQ(s.DelayAfter(4), 30s);
  EXPECT_EQ(s.DelayAfter(1000), 30s);  // saturates rather than overflowing
  EXPECT_TRUE(RetryableStatus(408) && RetryableStatus(429) && RetryableStatus(500) &&
              RetryableStatus(503));
  EXPECT_FALSE(RetryableStatus(404) || RetryableStatus(401) || RetryableStatus(204));
}

// The waits run on a fake clock that the test moves only once the loop waits on the stop event.
TEST(Retry, RetriesTransientFailuresWithTheirWaitsAndEndsOnStop) {
  base::FakeClock clock;
  utils::Event stop(clock);
  // With a single slot, one that the loop failed to give back shows up as a failed Acquire further
  // down.
  Slots slots(1);
  std::vector<std::string> heard;
  RetryLoop loop{
      .Settings = {5s, 30s, 3},
      .Transient = [](const base::Error& e) { return FindRetry(e) != nullptr; },
      .Stop = &stop,
      .Slots = &slots,
      .Asked =
          [&](const base::Error& e) {
            // Dereferenced without a check, so the loop may ask only about errors that Transient
            // accepted; the plain 404 below carries no mark.
            return utils::ParseRetryAfter(FindRetry(e)->RetryAfter, clock.Now());
          },
      .OnRetry =
          [&](int n, base::Duration wait, const base::Error& e) {
            heard.push_back(fmt::format("{} {} {}", n, base::FormatDuration(wait), e.Text()));
          }};
  auto advanceWhileWaiting = [&](std::atomic<bool>& done) {
    while (!done) {
      // A minute is longer than the longest wait of the cases, 40 s, so one step ends whichever
      // wait is on. Advancing only while somebody waits keeps the clock from running ahead of the
      // loop.
      if (clock.Waiting() > 0) clock.Advance(1min);
      std::this_thread::sleep_for(1ms);
    }
  };
  struct Case {
    std::vector<base::Error> failures;  // then a success
    std::string want;                   // the outcome's text, "ok" for the value
    bool exhausted;
    std::vector<std::string> heard;
    int calls;
  } cases[] = {
      {{MarkRetry(base::Error("503")), MarkRetry(base::Error("429"), "40")},
       "ok",
       false,
       {"1 5s 503", "2 40s 429"},
       3},
      {{MarkRetry(base::Error("a")), MarkRetry(base::Error("b")), MarkRetry(base::Error("c"))},
       "c",
       true,
       {"1 5s a", "2 10s b"},
       3},
      {{base::Error("404")}, "404", false, {}, 1},
  };
  // In the first case the 503 waits the 5 s base, the 429 asks for 40 s, which beats both the 10 s
  // step and the 30 s cap, and the third call succeeds. In the second all three attempts fail, so
  // there are two waits and the last error comes back as exhausted. In the third an unmarked error
  // ends the loop after one call and does not count as exhausted.
  for (const Case& c : cases) {
    heard.clear();
    int calls = 0;
    std::atomic<bool> done{false};
    std::thread mover([&] { advanceWhileWaiting(done); });
    base::Expected<int> r = Retry(base::Context(clock), loop, [&](const base::Context&) {
      // The zero timeout makes this a probe rather than a wait, which nothing would end while the
      // call itself holds the slot.
      EXPECT_FALSE(slots.Acquire(base::Context(clock).WithTimeout(0s)));  // the call holds it
      // Calls past the end of the failure list succeed.
      const size_t i = static_cast<size_t>(calls++);
      if (i < c.failures.size()) return base::Expected<int>(c.failures[i]);
      return base::Expected<int>(7);
    });
    // The mover loops until this is set, so it has to come before the join.
    done = true;
    mover.join();
    EXPECT_EQ(r ? "ok" : r.error().Text(), c.want);
    EXPECT_EQ(!r && RetriesExhausted(r.error()), c.exhausted) << c.want;
    EXPECT_EQ(heard, c.heard);
    EXPECT_EQ(calls, c.calls);
    EXPECT_TRUE(slots.Acquire(base::Context(clock).WithTimeout(0s)));  // released after each
    slots.Release();
  }

  // A stop during a wait ends the call as cancelled, without another attempt.
  int calls = 0;
  // Nobody advances the clock in this part, so the stop is the only thing that can end the wait.
  std::thread stopper([&] {
    while (clock.Waiting() == 0) std::this_thread::sleep_for(1ms);
    stop.Set();
  });
  base::Expected<void> r = Retry(base::Context(clock), loop, [&](const base::Context&) {
    ++calls;
    return base::Expected<void>(MarkRetry(base::Error("503")));
  });
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrCancelled));
  EXPECT_FALSE(RetriesExhausted(r.error()));
  EXPECT_EQ(calls, 1);
  // Once stop is set, nothing is called at all.
  r = Retry(base::Context(clock), loop, [&](const base::Context&) -> base::Expected<void> {
    ++calls;
    return {};
  });
  EXPECT_TRUE(!r && r.error().Is(base::ErrCancelled));
  EXPECT_EQ(calls, 1);
}

TEST(RetryMark, KeepsTheCauseVisible) {
  base::Error marked = MarkRetry(base::Error(base::ErrCancelled), "30");
  EXPECT_EQ(marked.Text(), "context canceled");
  EXPECT_TRUE(marked.Is(base::ErrCancelled));
  // The mark is found through a wrapper put around it later, so callers may add context to an
  // error without making it final.
  ASSERT_NE(FindRetry(base::Wrapf(marked, "outer: {}")), nullptr);
  EXPECT_EQ(FindRetry(marked)->RetryAfter, "30");
  EXPECT_EQ(FindRetry(base::Error("plain")), nullptr);
}

TEST(PollState, WindowsOverlapAndAreFlooredAt24Hours) {
  const base::SysTime t0 = At("2026-01-01T00:00:00Z");
  PollState s(t0);
  PollState::Window w = s.WindowAt(t0);
  // With nothing completed yet, the first window reaches 30 minutes back from the state's start
  // time.
  EXPECT_EQ(w.Start, t0 - 30min);
  EXPECT_EQ(w.End, t0);
  s.Complete(t0 + 30s);
  w = s.WindowAt(t0 + 65s);
  // The start is counted from the end of the last completed window, not from the present poll: t0
  // + 30 s less the 30-minute overlap, although the poll runs at t0 + 65 s.
  EXPECT_EQ(w.Start, t0 + 30s - 30min);
  EXPECT_FALSE(w.Floored);
  // 23 h 31 min since the last completion plus the 30-minute overlap would make a window of 24 h 1
  // min, one minute over the limit, so the start is moved up and the window says so.
  w = s.WindowAt(t0 + 30s + 23h + 31min);
  EXPECT_TRUE(w.Floored);
  EXPECT_EQ(w.Start, t0 + 30s + 23h + 31min - 24h);
}

TEST(PollState, BacksOffDoublingToFiveMinutesAndSpendsItsBudget) {
  const base::SysTime t0 = At("2026-01-01T00:00:00Z");
  PollState s(t0);
  // An unmarked error and no error at all give no wait and false, and they leave no step behind:
  // the first marked failure below still waits 30 s.
  EXPECT_EQ(s.RetryDelay(base::Error("not retryable"), t0),
            std::make_pair(base::Duration{0}, false));
  EXPECT_EQ(s.RetryDelay(std::nullopt, t0), std::make_pair(base::Duration{0}, false));
  base::SysTime now = t0;
  std::vector<base::Duration> waits;
  for (int i = 0; i < 6; ++i) {
    waits.push_back(s.RetryDelay(MarkRetry(base::Errorf("fail {}", i)), now).first);
    now += waits.back();
  }
  // The fifth step would be 480 s but is held at 300 s.
  EXPECT_EQ(waits, (std::vector<base::Duration>{30s, 60s, 120s, 240s, 300s, 300s}));
  // 1050 s into the streak: 750 s of budget are left.
  EXPECT_EQ(s.BudgetDelay(1h, now), 750s);
  EXPECT_FALSE(s.FailureError(now));
  // A Retry-After longer than the step wins.
  EXPECT_EQ(s.RetryDelay(MarkRetry(base::Error("429"), "600"), now).first, 600s);
  // The budget runs from the first failure of the streak, at t0, while the text carries the latest
  // cause, the 429.
  std::optional<base::Error> spent = s.FailureError(t0 + 30min);
  ASSERT_TRUE(spent);
  EXPECT_EQ(spent->Text(), "poll failed continuously for at least 30 minutes: 429");
  // Once spent, a Ship gets one nanosecond, never 0 (which would wait for ever).
  EXPECT_EQ(s.BudgetDelay(10s, t0 + 31min), 0s);
  EXPECT_EQ(s.ShipTimeout(10s, t0 + 31min), 1ns);
  // One nanosecond left is passed on as it is, and two stay two, so the floor only acts once
  // nothing is left.
  EXPECT_EQ(s.ShipTimeout(10s, t0 + 30min - 1ns), 1ns);
  EXPECT_EQ(s.ShipTimeout(10s, t0 + 30min - 2ns), 2ns);
  // Completing a window ends the streak: an hour later there is still no failure, Ship gets its
  // full timeout back and the steps begin again at 30 s.
  s.Complete(now);
  EXPECT_FALSE(s.FailureError(now + 1h));
  EXPECT_EQ(s.ShipTimeout(10s, now), 10s);
  EXPECT_EQ(s.RetryDelay(MarkRetry(base::Error("again")), now).first, 30s);
}

TEST(IdMap, ForgetsIdsOnceTheWindowStartsAfterTheirTime) {
  IdMap m;
  m.Add("a", 100);
  m.Add("b", 200);
  // The bound is inclusive: pruning at 100 keeps an id of second 100, which the window still
  // covers, and pruning at 101 drops it.
  m.Prune(base::FromUnixSeconds(100));
  EXPECT_TRUE(m.Contains("a"));
  m.Prune(base::FromUnixSeconds(101));
  EXPECT_FALSE(m.Contains("a"));
  EXPECT_TRUE(m.Contains("b"));
}

TEST(Records, HashIgnoresMemberOrderAndLinksStayOnTheirOrigin) {
  EXPECT_EQ(ContentHash(*base::ParseJSON(R"({"a":1,"b":{"c":2,"d":3}})")),
            ContentHash(*base::ParseJSON(R"({"b":{"d":3,"c":2},"a":1})")));
  EXPECT_NE(ContentHash(*base::ParseJSON(R"({"a":1})")),
            ContentHash(*base::ParseJSON(R"({"a":2})")));
  // A usable text id is the key; records without one are told apart by content.
  auto key = [](const char* json) { return RecordKey(base::ParseJSON(json)->as_object(), "id"); };
  EXPECT_EQ(key(R"({"id":"x","a":1})"), "x");
  // A number is no usable id, so the key becomes the hash of the whole record, whatever the order
  // of its members.
  EXPECT_EQ(key(R"({"id":7,"a":1})"), ContentHash(*base::ParseJSON(R"({"a":1,"id":7})")));
  // Were the empty text taken as the key, these two different records would pass for one.
  EXPECT_NE(key(R"({"id":"","a":1})"), key(R"({"id":"","a":2})"));
  EXPECT_NE(key(R"({"a":1})"), key(R"({"a":2})"));
  struct Case {
    const char* base;
    const char* link;
    bool same;
  } cases[] = {
      {"https://x.example", "https://x.example/api/v2/audit_logs?page[after]=1", true},
      {"https://x.example/prefix", "https://x.example:443/other", true},
      {"https://x.example", "https://evil.example/api", false},
      {"https://x.example", "http://x.example/api", false},
      {"https://x.example", "https://x.example:8443/api", false},
      {"https://x.example", "/relative", false},
      {"https://x.example", "ftp://x.example/", false},
  };
  // Scheme, host and port must all agree. A written 443 equals the https default, the base's path
  // plays no part, and a relative link does not count as being on the origin.
  for (const Case& c : cases) {
    EXPECT_EQ(SameOriginLink(c.base, EscapeQuery(c.link)), c.same) << c.link;
  }
  // Only the query is escaped: the brackets in the path stay, and the percent sign of %41 is not
  // escaped a second time.
  EXPECT_EQ(EscapeQuery("https://h/p[1]?filter[a][]=x y&b=%41"),
            "https://h/p[1]?filter%5Ba%5D%5B%5D=x%20y&b=%41");
}

TEST(HasNextLink, FindsANextRelationInAnyLinkField) {
  struct Case {
    net::HeaderList headers;
    bool next;
  } cases[] = {
      {{{"Link", R"(<https://i.example/t?sysparm_offset=0>;rel="first",)"
                 R"(<https://i.example/t?sysparm_offset=10>;rel="next")"}},
       true},
      {{{"Link", R"(<https://i.example/t?o=0>;rel="first")"},
        {"link", R"(<https://i.example/t?o=10>;rel="next")"}},
       true},
      {{{"Link", R"(<https://i.example/t?o=0>;rel="first",<https://i.example/t?o=9>;rel="last")"}},
       false},
      {{{"Link", "<https://i.example/t>;rel=next"}}, false},
      {{}, false},
  };
  // All fields count and their names match in any case: in the second example the next relation
  // stands in a second, lower-case field. The relation must be quoted, so a bare rel=next is not
  // found.
  for (const Case& c : cases) EXPECT_EQ(HasNextLink(c.headers), c.next);
}

TEST(CursorGuard, TellsARepeatedToken) {
  CursorGuard g;
  // A token repeats when it equals the one it is compared with, even if nothing was added yet, or
  // when it was added before; Reset forgets only what was added.
  EXPECT_TRUE(g.Repeated("a", "a"));
  EXPECT_FALSE(g.Repeated("a", ""));
  g.Add("a");
  EXPECT_TRUE(g.Repeated("a", "b"));
  g.Reset();
  EXPECT_FALSE(g.Repeated("a", "b"));
}

TEST(TokenCache, MintsOnceForConcurrentCallersAndRenewsBeforeTheMargin) {
  base::FakeClock clock;
  std::atomic<int> mints{0};
  TokenCache cache(
      [&](const base::Context&) -> base::Expected<MintedToken> {
        // Real time, so that the eight callers pile up while the first mint is still under way.
        std::this_thread::sleep_for(20ms);
        // With no lifetime given, the cache's 3600 s apply; less the 5-minute margin, the token is
        // served for 55 minutes.
        return MintedToken{"t" + std::to_string(++mints), std::nullopt};
      },
      5min, 3600s);
  base::Context ctx(clock);
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) callers.emplace_back([&] { EXPECT_EQ(*cache.Get(ctx), "t1"); });
  for (auto& t : callers) t.join();
  EXPECT_EQ(mints.load(), 1);
  clock.Advance(54min);
  EXPECT_EQ(*cache.Get(ctx), "t1");
  clock.Advance(1min + 1s);  // now + 5 minutes passes the expiry
  EXPECT_EQ(*cache.Get(ctx), "t2");
  cache.Invalidate("t1");  // an old token's refusal does not drop the new one
  EXPECT_EQ(*cache.Get(ctx), "t2");
  cache.Invalidate("t2");
  EXPECT_EQ(*cache.Get(ctx), "t3");
  EXPECT_EQ(*cache.Renew(ctx, "t3"), "t4");  // a refused token is renewed before it lapses
  EXPECT_EQ(*cache.Renew(ctx, "t3"), "t4");  // once: another caller renewed it already
  // One mint at first, one after the margin was reached, one after the invalidation and one for
  // the renewal.
  EXPECT_EQ(mints.load(), 4);
}

TEST(TokenCache, KeepsNoFailure) {
  base::FakeClock clock;
  int calls = 0;
  TokenCache cache(
      [&](const base::Context&) -> base::Expected<MintedToken> {
        if (++calls == 1) return base::Error("refused");
        return MintedToken{"ok", 10min};
      },
      5min, 3600s);
  base::Context ctx(clock);
  EXPECT_FALSE(cache.Get(ctx));
  EXPECT_EQ(*cache.Get(ctx), "ok");
  // The 10-minute token lapses for the cache after 5 minutes because of the margin, so the next
  // Get mints again: one refusal and two successes make three calls.
  clock.Advance(5min + 1s);
  EXPECT_EQ(*cache.Get(ctx), "ok");
  EXPECT_EQ(calls, 3);
  // A renewal that fails leaves the held token in place.
  calls = 0;
  // With the counter back at zero, this mint is refused like the very first one. The Get after it
  // is served from the held token, which has its full lifetime ahead.
  EXPECT_FALSE(cache.Renew(ctx, "ok"));
  EXPECT_EQ(*cache.Get(ctx), "ok");
}

// The token request runs with no lock held: while it hangs, a caller whose context ends stops
// waiting at once, the others wait and share its outcome (a failure too), and a minting caller
// that is cancelled hands the mint to a waiter.
TEST(TokenCache, OneRequestWithoutALockAndWaitersThatCanLeave) {
  base::FakeClock clock;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> answers;  // the mints' outcomes, released one by one
  int started = 0;
  TokenCache cache(
      [&](const base::Context& ctx) -> base::Expected<MintedToken> {
        std::unique_lock<std::mutex> lock(mu);
        ++started;
        cv.notify_all();
        // Each mint takes the answer slot of its starting order, so the second reads answers[1]
        // and slot 0 has to be filled even though its mint was cancelled.
        const size_t mine = started - 1;
        // False means that the context ended before the answer came, so the mint ends with the
        // context's own error.
        if (!ctx.Wait(cv, lock, [&] { return answers.size() > mine; })) return *ctx.Err();
        if (answers[mine] == "fail") return base::Error("refused");
        return MintedToken{answers[mine], std::nullopt};
      },
      5min, 3600s);
  auto waitStarted = [&](int n) {
    std::unique_lock<std::mutex> lock(mu);
    // Bounded in real time, so a mint that never starts fails the test rather than hanging it.
    return cv.wait_for(lock, 5s, [&] { return started >= n; });
  };
  auto answer = [&](const std::string& a) {
    std::lock_guard<std::mutex> lock(mu);
    answers.push_back(a);
    cv.notify_all();
  };

  base::Context ctx(clock);
  base::CancelSource leaving{base::Context(clock)};
  base::CancelSource minter{base::Context(clock)};
  auto first = std::async(std::launch::async, [&] { return cache.Get(minter.GetContext()); });
  // The first caller must be inside the mint before the others start; otherwise one of them could
  // become the minter.
  ASSERT_TRUE(waitStarted(1));
  auto waiter = std::async(std::launch::async, [&] { return cache.Get(ctx); });
  auto leaver = std::async(std::launch::async, [&] { return cache.Get(leaving.GetContext()); });
  leaving.Cancel();
  ASSERT_EQ(leaver.wait_for(5s), std::future_status::ready);  // not held by the mint
  EXPECT_TRUE(leaver.get().error().Is(base::ErrorKind::kCancelled));
  minter.Cancel();  // the first mint ends with its caller; the waiter takes over
  EXPECT_TRUE(first.get().error().Is(base::ErrorKind::kCancelled));
  // The leaver is gone by now, so this second mint can only be the waiter's.
  ASSERT_TRUE(waitStarted(2));
  answer("cancelled");  // the first mint's slot, never read
  auto sharer = std::async(std::launch::async, [&] { return cache.Get(ctx); });
  std::this_thread::sleep_for(50ms);  // most likely waiting on the second mint by now
  answer("fail");
  EXPECT_EQ(waiter.get().error().Text(), "refused");
  answer("t3");  // for the sharer, should it have come too late to share the failure
  base::Expected<std::string> shared = sharer.get();
  // Two starts mean that the sharer joined the failing mint. A third means that it came later,
  // minted for itself and read slot 2.
  EXPECT_EQ(shared ? *shared : shared.error().Text(), started == 2 ? "refused" : "t3");
  answer("t4");
  EXPECT_EQ(*cache.Get(ctx), started == 2 ? "t3" : "t4");  // a failure is not kept
}

// A runtime wired to a recording sink and log. Members go in reverse order, so the runtime,
// declared last, is destroyed while the clock, sink, log and options it was built on are still
// there. A test may also reset it early.
struct Harness {
  base::FakeClock clock;
  std::shared_ptr<fakes::FakeClient> sink = std::make_shared<fakes::FakeClient>();
  pollingtest::LogLines log;
  vrxclient::ClientOptions opts;
  std::unique_ptr<Runtime> rt;
  Harness() {
    // Attached first, so the options that the runtime is built from already lead to the log.
    log.Attach(opts);
    rt = std::make_unique<Runtime>(opts, std::make_unique<fakes::FakeView>(sink), clock);
  }
};

TEST(Shipper, WarnsFallingBehindRetriesOnceAndReportsTheFailure) {
  Harness h;
  int calls = 0;
  h.sink->Outcome = [&](const fakes::Message&, base::Duration) -> std::optional<base::Error> {
    ++calls;
    // Both tries, of 10 s and of 1 h, are refused. A third would be admitted, so the failed result
    // also shows that none was made.
    if (calls <= 2) return base::Error(vrxclient::ErrBufferFull);
    return std::nullopt;
  };
  Shipper s = h.rt->MakeShipper();
  base::Expected<void> r = s.ShipJSON(base::Object{{"n", 1}});
  EXPECT_FALSE(r);
  EXPECT_TRUE(h.rt->Stop().IsSet());
  std::vector<fakes::Attempt> a = h.sink->Attempts();
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].Timeout, 10s);
  EXPECT_EQ(a[1].Timeout, 1h);
  EXPECT_EQ(h.log.Warnings(), std::vector<std::string>{"stream falling behind"});
  EXPECT_EQ(h.log.Errors(), std::vector<std::string>{"Ship(): buffer full"});

  // A closing client ends collection without a report.
  h.sink->Outcome = [](const fakes::Message&, base::Duration) -> std::optional<base::Error> {
    return base::Error(vrxclient::ErrClientClosed);
  };
  EXPECT_FALSE(s.ShipJSON(base::Object{{"n", 2}}));
  // Still the one report from the first part.
  EXPECT_EQ(h.log.Errors().size(), 1u);
}

TEST(Shipper, RepeatsInStepsUntilTheStopWithAPrefix) {
  Harness h;
  std::atomic<int> calls{0};
  h.sink->Outcome = [&](const fakes::Message&, base::Duration) -> std::optional<base::Error> {
    // With Repeat on, a full buffer is tried again and again, so the sink raises the stop during
    // the fifth try and no sixth may follow.
    if (++calls == 5) h.rt->Stop().Set();
    return base::Error(vrxclient::ErrBufferFull);
  };
  utils::ShipRule rule{
      .First = 10s, .Then = 10s, .Repeat = true, .Prefix = "x: ", .StopOnFailure = true};
  EXPECT_FALSE(h.rt->MakeShipper(rule).ShipJSON(base::Object{}));
  EXPECT_EQ(calls.load(), 5);
  // Five refusals give one warning, not one for each step.
  EXPECT_EQ(h.log.Warnings(), std::vector<std::string>{"x: stream falling behind"});
  EXPECT_EQ(h.log.Errors(), std::vector<std::string>{"x: Ship(): buffer full"});
}

TEST(Runtime, LastTaskOutRaisesStoppedAndCloseRunsInOrderOnce) {
  Harness h;
  std::atomic<bool> release{false};
  h.rt->Start({[&] {
                 h.rt->RunPolls({0s, "first exiting"}, [] { return std::nullopt; });
               },
               [&] {
                 while (!release) std::this_thread::sleep_for(1ms);
               }});
  // Leaves the first task time to end; the signal must stay open, since the second is still
  // running.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(h.rt->Stopped()->IsClosed());
  release = true;
  EXPECT_TRUE(h.rt->Stopped()->WaitFor(5s));
  bool after = false;
  EXPECT_TRUE(h.rt->Close({.AfterClose = [&] { after = true; }}));
  EXPECT_TRUE(after);
  EXPECT_TRUE(h.rt->Ctx().Done());
  EXPECT_EQ(h.sink->Calls(), (std::vector<std::string>{"drain 60", "close"}));
  // A second Close succeeds without draining or closing the sink again, and without a second
  // "closing" in the log.
  EXPECT_TRUE(h.rt->Close({}));
  EXPECT_EQ(h.sink->Calls().size(), 2u);
  std::vector<std::string> debug = h.log.Debug();
  EXPECT_EQ(debug, (std::vector<std::string>{"first exiting", "closing"}));
}

TEST(Tasks, TheSignalWaitsForEveryCountAndTheSetMayGoFromItsOwnCallback) {
  // Three counts must go before the signal closes: the starter's own, which a new set already has,
  // the held part's and the running task's. They are dropped one at a time to show that the signal
  // waits for the last.
  auto tasks = std::make_unique<Tasks>();
  // Held apart from the set, so the signal can still be waited on after its callback has destroyed
  // the set.
  std::shared_ptr<base::Signal> stopped = tasks->Stopped();
  std::atomic<bool> release{false};
  std::atomic<bool> lettingGo{false};
  // The owner lets the set go from the signal's callback, on the last task's own thread.
  stopped->OnClose([&] {
    tasks.reset();
    lettingGo = true;  // after the reset: the test's end reads `tasks` once it sees this
  });
  tasks->Hold();  // as a part whose thread is its own
  tasks->Run([&] {
    while (!release) std::this_thread::sleep_for(1ms);
  });
  tasks->Release();  // the starter's own count
  EXPECT_FALSE(stopped->WaitFor(20ms));
  tasks->Release();  // the part's
  EXPECT_FALSE(stopped->WaitFor(20ms));
  release = true;
  EXPECT_TRUE(stopped->WaitFor(5s));
  // The signal may be seen closed while its callbacks still run on the task's thread.
  for (int i = 0; i < 5000 && !lettingGo; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(lettingGo);
}

TEST(Runtime, ClosesInStepsBegunFromItsOwnTask) {
  Harness h;
  h.rt->Start({[&] {
    h.rt->RunPolls({0s, "exiting"}, [&] {
      // Only the first step is taken here. Joining is left to the test's thread, because a task
      // cannot join itself.
      h.rt->BeginClose({.LogClosing = false});  // as a task that finds it must end
      // Nobody moves the clock, so this hour never passes; the loop leaves because the close has
      // begun.
      return std::optional<base::Duration>(1h);
    });
  }});
  EXPECT_TRUE(h.rt->Stopped()->WaitFor(5s));
  EXPECT_TRUE(h.rt->Ctx().Done());
  h.rt->Join();
  // The first steps leave the sink alone. It is drained and closed by the first FinishClose, and
  // the repeated calls add nothing.
  EXPECT_TRUE(h.sink->Calls().empty());
  EXPECT_TRUE(h.rt->FinishClose({}));
  EXPECT_TRUE(h.rt->FinishClose({}));
  EXPECT_TRUE(h.rt->Close({}));
  EXPECT_EQ(h.sink->Calls(), (std::vector<std::string>{"drain 60", "close"}));
  EXPECT_EQ(h.log.Debug(), std::vector<std::string>{"exiting"});
}

TEST(Runtime, CloseStopsAPollThatWaitsAndKeepsRequestsWhenAsked) {
  Harness h;
  std::atomic<int> polls{0};
  h.rt->Start({[&] {
    h.rt->RunPolls({30s, ""}, [&] {
      ++polls;
      return std::optional<base::Duration>(30s);
    });
  }});
  EXPECT_TRUE(pollingtest::RunUntil(h.clock, [&] { return polls >= 2; }));
  // With CancelRequests off the requests' context stays live, so the stop alone has to end the
  // waiting poll.
  EXPECT_TRUE(h.rt->Close({.CancelRequests = false}));
  EXPECT_FALSE(h.rt->Ctx().Done());
  EXPECT_TRUE(h.rt->Stopped()->IsClosed());
}

// At a fixed rate a poll starts an interval after the last one started, or at once when that
// one took longer.
TEST(Runtime, AFixedRateLoopCountsItsWaitFromThePollsStart) {
  Harness h;
  std::mutex mu;
  std::vector<base::Instant> starts;
  h.rt->Start({[&] {
    h.rt->RunPolls({.FirstWait = 60s, .FixedRate = true}, [&] {
      size_t n;
      {
        // The predicate of RunUntil reads the list on another thread while polls are still adding
        // to it.
        std::lock_guard<std::mutex> lock(mu);
        starts.push_back(h.clock.Steady());
        n = starts.size();
      }
      (void)h.rt->Ctx().Sleep(n == 2 ? 70s : 20s);
      return std::optional<base::Duration>(60s);
    });
  }});
  EXPECT_TRUE(pollingtest::RunUntil(h.clock, [&] {
    std::lock_guard<std::mutex> lock(mu);
    return starts.size() >= 4;
  }));
  // Ends the polls first, so that the list can be read below without the lock.
  EXPECT_TRUE(h.rt->Close({}));
  std::vector<int64_t> gaps;
  for (size_t i = 1; i < 4; ++i) {
    gaps.push_back(
        std::chrono::duration_cast<std::chrono::seconds>(starts[i] - starts[i - 1]).count());
  }
  // The first poll takes 20 s and waits out the other 40. The second takes 70 s, longer than the
  // interval, so the third starts at once. The last gap is 60 again, counted from the third poll's
  // start: the 10 s of overrun are not made up.
  EXPECT_EQ(gaps, (std::vector<int64_t>{60, 70, 60}));
}

TEST(Runtime, ADestroyedRuntimeThatWasNeverClosedReleasesATaskWaitingInShip) {
  Harness h;
  // A send window that stays full: like the client's, Ship returns only once the sink drains,
  // whatever the stop event or the requests' context say.
  h.sink->BlockUntilDrain = true;
  std::optional<base::Error> shipErr;
  h.rt->Start({[&] {
    base::Expected<void> r = h.rt->MakeShipper().ShipJSON(base::Object{{"n", 1}});
    if (!r) shipErr = r.error();
  }});
  // The task has to be inside Ship before the runtime goes, or the test would not reach the case
  // it is about.
  ASSERT_TRUE(h.sink->WaitAttempts(1));
  std::atomic<bool> gone{false};
  // Destroyed on a thread of its own, so that a destructor that hangs can be noticed and freed.
  std::thread destroy([&] {
    h.rt.reset();
    gone = true;
  });
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!gone && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  // Taken before the release by hand, after which the destructor would finish anyway.
  const bool released = gone;
  if (!released) {
    // Released by hand, so that the fault fails the test rather than hanging it.
    h.sink->BeginDrain();
  }
  destroy.join();
  EXPECT_TRUE(released) << "the destructor waited for a task that waits in Ship";
  // The destructor only begins the drain, which frees the blocked Ship; it neither waits for a
  // full drain nor closes the sink. The Ship ends as on a closed client, which is not reported as
  // an error.
  EXPECT_EQ(h.sink->Calls(), std::vector<std::string>{"begin drain"});
  ASSERT_TRUE(shipErr);
  EXPECT_TRUE(shipErr->Is(vrxclient::ErrClientClosed)) << shipErr->Text();
  EXPECT_TRUE(h.log.Errors().empty());
}

TEST(FetchEvents, ABudgetSpentWhileShippingGivesOneNanosecondAndTheBudgetError) {
  Harness h;
  const base::SysTime t0 = h.clock.Now();
  std::atomic<int> requests{0};
  std::atomic<bool> late{false};
  WindowRequest request = [&](const base::Context&, base::SysTime, base::SysTime) {
    ++requests;
    // The cycle began inside the budget; the request itself runs past its end.
    if (h.clock.Now() > t0 + 20min) {
      // A cycle that begins after minute 20 thus ends past minute 30, so the budget runs out
      // between the start of the request and the shipping of its record.
      h.clock.Advance(10min);
      late = true;
    }
    return WindowResult{{utils::Dict(base::Object{{"n", requests.load()}})},
                        MarkRetry(base::Error("503 Service Unavailable"))};
  };
  h.sink->Outcome = [](const fakes::Message&,
                       base::Duration timeout) -> std::optional<base::Error> {
    // Refusing only the one-nanosecond timeout lets the earlier cycles through and makes both
    // tries of the last one fail.
    if (timeout == base::Duration{1}) return base::Error(vrxclient::ErrBufferFull);
    return std::nullopt;
  };
  h.rt->Start({[&] { FetchEvents(*h.rt, {30s, "test"}, request); }});
  ASSERT_TRUE(pollingtest::RunUntil(h.clock, [&] { return h.rt->Stopped()->IsClosed(); }));
  ASSERT_TRUE(late);
  std::vector<fakes::Attempt> attempts = h.sink->Attempts();
  // The two refused tries and at least one admitted record; the count also keeps the index two
  // from the end valid.
  ASSERT_GE(attempts.size(), 3u);
  // Records read with a failure were shipped in every cycle before the budget ran out.
  EXPECT_EQ(h.sink->Admitted().size(), attempts.size() - 2);
  EXPECT_EQ(attempts[attempts.size() - 2].Timeout, base::Duration{1});
  EXPECT_EQ(attempts.back().Timeout, base::Duration{1});
  // The budget's error is the only one reported; the refused Ship adds no "buffer full" of its
  // own.
  EXPECT_EQ(h.log.Errors(), std::vector<std::string>{
                                "poll failed continuously for at least 30 minutes: 503 Service "
                                "Unavailable"});
  std::vector<std::string> debug = h.log.Debug();
  EXPECT_EQ(debug.back(), "fetching of test events exiting");
}

TEST(FetchEvents, AStopDuringARequestEndsQuietlyAfterShippingWhatItRead) {
  Harness h;
  WindowRequest request = [&](const base::Context&, base::SysTime, base::SysTime) {
    // The stop is already set when the record is handed back, so its shipping has to work after a
    // stop.
    h.rt->Stop().Set();
    return WindowResult{{utils::Dict(base::Object{{"n", 1}})}, StopRequested()};
  };
  h.rt->Start({[&] { FetchEvents(*h.rt, {30s, "test"}, request); }});
  ASSERT_TRUE(pollingtest::RunUntil(h.clock, [&] { return h.rt->Stopped()->IsClosed(); }));
  EXPECT_EQ(h.sink->Admitted().size(), 1u);
  // Neither the stop nor the StopRequested error that came with the record counts as a failure.
  EXPECT_TRUE(h.log.Errors().empty());
  EXPECT_TRUE(h.log.Warnings().empty());
}

}  // namespace
}  // namespace polling
