/*
 * Runs lookback deliveries against an in-memory sink and a local deduper, and checks the parts
 * they rest on: key ageing, key hashing and source normalisation. Events go out through the
 * function from Sink::Fn, each accepted one yields a receipt, and the delivery reads that receipt
 * back through ObserveReceipt. Keys of acknowledged events end up in the deduper, while counts
 * reach the fixture's list through the configured observer. Tests with several deliveries clear
 * that list, or use new key prefixes, so that one delivery does not disturb the checks of the
 * next.
 */
#include "support/utils/lookback.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "lib/vrxclient/errors.h"
#include "support/utils/dedupe.h"

namespace utils {
namespace {

using namespace std::chrono_literals;
using vrxclient::AdmissionReceipt;
using vrxclient::MessagePtr;

TEST(LocalDeduper, RemembersForItsBuckets) {
  base::FakeClock clock;
  auto day = NewLocalDeduper(1h, 24h, clock);
  ASSERT_TRUE(day.has_value());
  auto& d = **day;
  EXPECT_FALSE(d.Check("a"));
  EXPECT_FALSE(d.Check("a"));  // Check remembers nothing
  EXPECT_FALSE(d.CheckAndAdd("a"));
  EXPECT_TRUE(d.CheckAndAdd("a"));
  d.AddMany({{"b", {}}, {"c", {}}});
  EXPECT_EQ(d.CheckMany({{"c", {}}, {"x", {}}, {"a", {}}}), (std::vector<bool>{true, false, true}));
  clock.Advance(23h);
  EXPECT_TRUE(d.Check("a"));  // 24 buckets: still held after 23 rotations
  // The 24th rotation reuses the bucket "a" was added to. The lookups in between did not extend
  // its life.
  clock.Advance(1h);
  EXPECT_FALSE(d.Check("a"));

  // A TTL of 90 minutes with a window of an hour is one bucket: keys go within the hour.
  auto short_ = NewLocalDeduper(1h, 90min, clock);
  ASSERT_TRUE(short_.has_value());
  EXPECT_FALSE((*short_)->CheckAndAdd("k"));
  clock.Advance(59min);
  EXPECT_TRUE((*short_)->Check("k"));
  clock.Advance(1min);
  EXPECT_FALSE((*short_)->Check("k"));

  // After Close nothing ages any more.
  EXPECT_FALSE(d.CheckAndAdd("kept"));
  d.Close();
  clock.Advance(1000h);
  EXPECT_TRUE(d.Check("kept"));
  EXPECT_FALSE(d.CheckAndAdd("new"));
  EXPECT_TRUE(d.Check("new"));

  EXPECT_EQ(NewLocalDeduper(2h, 1h, clock).error().Text(), "window is larger than ttl");
}

TEST(LocalDeduper, DestroyedWithATimerPending) {
  // Runs on the default clock, so rotations fall due every millisecond while the other thread adds
  // its 50 recurring keys.
  auto d = NewLocalDeduper(1ms, 10ms);
  ASSERT_TRUE(d.has_value());
  std::thread user([&] {
    for (int i = 0; i < 2000; ++i) (*d)->CheckAndAdd(std::to_string(i % 50));
  });
  // The user must be finished before the deduper goes, so that destruction competes with the timer
  // alone.
  user.join();
  d->reset();  // the rotation timer may be due right now
}

TEST(LookbackConfig, ValidateKeyAndStart) {
  auto dedupe = std::move(*NewLocalDeduper(1h, 24h));
  LookbackConfig c{.Window = 2h, .Deduper = dedupe, .Namespace = "okta"};
  EXPECT_TRUE(c.Validate());
  // Each of these lacks exactly one requirement: a positive window, a deduper, a namespace.
  for (LookbackConfig bad : {LookbackConfig{.Window = 0s, .Deduper = dedupe, .Namespace = "n"},
                             LookbackConfig{.Window = 1h, .Namespace = "n"},
                             LookbackConfig{.Window = 1h, .Deduper = dedupe}}) {
    EXPECT_EQ(bad.Validate().error().Text(), "invalid lookback configuration");
  }
  const base::SysTime now = base::SysTime(std::chrono::seconds(1767225600));
  EXPECT_EQ(c.Start(now), now - 2h);
  // sha256 of ["okta","https://x.example","a\u003cb\u0026c"], computed independently.
  DedupeKey k = c.Key(now, {"https://x.example", "a<b&c"});
  EXPECT_EQ(k.Key, "lookback/v1/d45570f0f59b990fd61ec79402c23ca06bb94aed0879e05a582b062e903a89c3");
  EXPECT_EQ(k.Time, now);
  EXPECT_EQ(c.Key(now, std::vector<std::string>{"https://x.example", "a<b&c"}).Key, k.Key);
  // The parts are hashed as separate array elements. Joined together, "a<b" and "&c" would give
  // the same text as "a<b&c" and two different events would share a key.
  EXPECT_NE(c.Key(now, {"https://x.example", "a<b", "&c"}).Key, k.Key);
}

TEST(LookbackSource, Normalises) {
  const std::pair<std::string, std::string> cases[] = {
      {"HTTPS://Example.OKTA.com:443/api/v1/", "https://example.okta.com/api/v1"},
      {"http://Host:8080/x//", "http://host:8080/x"},
      {"http://host:80/?q=A#F", "http://host?q=A#F"},
      {"https://host:8443", "https://host:8443"},
      {"https://[::1]:443/p/", "https://[::1]/p"},
      {"://not a url", "://not a url"},
  };
  // A port goes only when it is the default of its scheme, so 443 is dropped for https while 8080
  // stays for http. Scheme and host become lower case, but query and fragment keep theirs, and
  // text that does not parse comes back unchanged.
  for (const auto& [in, want] : cases) EXPECT_EQ(LookbackSource(in), want) << in;
}

// A sink that hands out receipts and acknowledges them on request.
class Sink : public ReceiptObserver {
 public:
  vrxclient::ReceiptObservation ObserveReceipt(const AdmissionReceipt& r) const override {
    // Counts down before the state is read, so the observation that reaches zero already sees its
    // receipt acknowledged. With 7, six observations see the old state and the seventh the new
    // one. The default of -1 moves away from zero and so leaves the receipts alone.
    if (--ackAfterObservations == 0) AckAll();
    return {static_cast<vrxclient::ReceiptFrameState>(r.State->State.load()),
            static_cast<vrxclient::ReceiptLifetime>(owner->Lifetime.load())};
  }
  // The returned function holds a pointer to this sink, which must outlive it. A call first uses
  // up the buffer-full refusals, then checks for the configured failure, and records the message
  // only if neither applies, so refused messages do not appear in the shipped list.
  ReceiptShipFn Fn() {
    return [this](MessagePtr m, base::Duration) -> base::Expected<AdmissionReceipt> {
      if (bufferFull > 0) {
        --bufferFull;
        return base::Error(vrxclient::ErrBufferFull);
      }
      // With failAfter at 2, two messages are accepted and the third is refused, as is each one
      // after it.
      if (failWith && shipped.size() == failAfter) return *failWith;
      shipped.push_back(m);
      auto state = std::make_shared<vrxclient::ReceiptState>();
      state->State =
          autoAck ? vrxclient::kReceiptFrameAcknowledged : vrxclient::kReceiptFrameAdmitted;
      states.push_back(state);
      return AdmissionReceipt{owner, state};
    };
  }
  void AckAll() const {
    for (auto& s : states) s->State = vrxclient::kReceiptFrameAcknowledged;
  }
  // Positions count from 1, so the last event of a chunk of 256 is reported as 256.
  std::vector<size_t> FlaggedAt() const {
    std::vector<size_t> out;
    for (size_t i = 0; i < shipped.size(); ++i) {
      if (shipped[i]->AckRequested) out.push_back(i + 1);
    }
    return out;
  }

  // Shared by all receipts of this sink: changing its lifetime affects those already handed out as
  // well.
  std::shared_ptr<vrxclient::ReceiptOwner> owner = [] {
    auto o = std::make_shared<vrxclient::ReceiptOwner>();
    o->Lifetime = vrxclient::kReceiptLifetimeOpen;
    return o;
  }();
  bool autoAck = true;
  // Mutable because ObserveReceipt is const but has to count its calls.
  mutable int ackAfterObservations = -1;
  int bufferFull = 0;
  std::optional<base::Error> failWith;
  size_t failAfter = 0;
  std::vector<MessagePtr> shipped;
  std::vector<std::shared_ptr<vrxclient::ReceiptState>> states;
};

class Lookback : public ::testing::Test {
 protected:
  void SetUp() override {
    dedupe = std::move(*NewLocalDeduper(1h, 24h));
    // The observer captures the fixture and appends to its list, which the totals are then summed
    // from.
    cfg = {.Window = 1h,
           .Deduper = dedupe,
           .Namespace = "test",
           .Observer = [this](const LookbackObservation& o) { seen.push_back(o); }};
  }
  // Keys are the prefix and the index, such as "k0" and "k1". An empty prefix gives empty keys.
  static std::vector<ReplayEvent> events(size_t n, size_t bytes = 10, std::string prefix = "k") {
    std::vector<ReplayEvent> out(n);
    for (size_t i = 0; i < n; ++i) {
      out[i].Key.Key = prefix.empty() ? "" : prefix + std::to_string(i);
      out[i].Message.TextPayload = std::string(bytes, 'x');
    }
    return out;
  }
  // Sums one counter over the observations since the list was last cleared, so a test need not
  // know how many reports a delivery makes.
  uint64_t total(uint64_t LookbackObservation::*field) const {
    uint64_t n = 0;
    for (const auto& o : seen) n += o.*field;
    return n;
  }

  std::shared_ptr<BatchDeduper> dedupe;
  LookbackConfig cfg;
  std::vector<LookbackObservation> seen;
  Sink sink;
};

TEST_F(Lookback, ChunksByCountAndSize) {
  struct Case {
    size_t n;
    size_t bytes;
    std::vector<size_t> flagged;  // the last event of each chunk asks for an acknowledgement
  };
  // 600 small events split into 256, 256 and 88. Two events of 600 KiB do not share a chunk, so
  // each ends its own, and a single event of 2 MiB is still shipped, alone.
  const Case cases[] = {
      {600, 10, {256, 512, 600}},
      {3, 600 << 10, {1, 2, 3}},
      {1, 2 << 20, {1}},
  };
  for (const Case& c : cases) {
    Sink s;
    // The cases share one deduper. Without the size in the prefix, the keys of the first case
    // would make the later events duplicates.
    auto evs = events(c.n, c.bytes, "size" + std::to_string(c.bytes) + "-");
    ASSERT_TRUE(DeliverLookback(base::Context(), cfg, s, evs, s.Fn()));
    EXPECT_EQ(s.FlaggedAt(), c.flagged) << c.n;
    EXPECT_FALSE(evs.back().Message.AckRequested);  // the caller's messages stay unchanged
    EXPECT_TRUE(dedupe->Check(evs.back().Key.Key));
  }
  // 600 + 3 + 1 events over the three cases.
  EXPECT_EQ(total(&LookbackObservation::Confirmed), 604u);
  EXPECT_EQ(total(&LookbackObservation::Failures), 0u);
}

TEST_F(Lookback, SkipsWhatWasDelivered) {
  auto evs = events(4);
  evs[1].Key.Key = evs[0].Key.Key;  // repeated within the chunk
  evs[2].Key.Key = "";
  evs[3].Key.Key = "";  // empty keys are never duplicates
  ASSERT_TRUE(DeliverLookback(base::Context(), cfg, sink, evs, sink.Fn()));
  // The first event and the two with empty keys go out; the repeated key does not.
  EXPECT_EQ(sink.shipped.size(), 3u);
  EXPECT_EQ(total(&LookbackObservation::Duplicates), 1u);
  EXPECT_EQ(total(&LookbackObservation::Confirmed), 1u);  // the one non-empty key

  // Everything known: nothing shipped, awaited or confirmed.
  seen.clear();
  Sink again;
  auto known = events(2);
  dedupe->CheckAndAdd(known[0].Key.Key);
  dedupe->CheckAndAdd(known[1].Key.Key);
  ASSERT_TRUE(DeliverLookback(base::Context(), cfg, again, known, again.Fn()));
  EXPECT_TRUE(again.shipped.empty());
  EXPECT_EQ(total(&LookbackObservation::Duplicates), 2u);
  EXPECT_EQ(total(&LookbackObservation::Confirmed), 0u);
}

TEST_F(Lookback, WaitsForReceiptsAndRetriesAFullBuffer) {
  sink.autoAck = false;
  // Five receipts and an acknowledgement at the seventh observation mean that at least one receipt
  // has to be looked at again.
  sink.ackAfterObservations = 7;
  // The first three calls are refused. Five shipped messages in the end show that retrying neither
  // loses nor repeats one.
  sink.bufferFull = 3;
  auto evs = events(5);
  ASSERT_TRUE(DeliverLookback(base::Context(), cfg, sink, evs, sink.Fn()));
  EXPECT_EQ(sink.shipped.size(), 5u);
  EXPECT_EQ(total(&LookbackObservation::Confirmed), 5u);
  EXPECT_TRUE(dedupe->Check(evs[4].Key.Key));
}

TEST_F(Lookback, FailuresKeepWhatWasAcknowledged) {
  struct Case {
    base::Error err;
    uint64_t failureReports;
  };
  const Case cases[] = {
      {base::Error("refused"), 1},
      {base::Error(vrxclient::ErrClientClosed), 0},
  };
  int round = 0;
  for (const Case& c : cases) {
    seen.clear();
    Sink s;
    s.failWith = c.err;
    s.failAfter = 2;
    // The round number gives each case new keys, since the first case leaves two of its own in the
    // deduper.
    auto evs = events(4, 10, "fail" + std::to_string(round++) + "-");
    auto r = DeliverLookback(base::Context(), cfg, s, evs, s.Fn());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.err.Text());
    EXPECT_EQ(total(&LookbackObservation::Failures), c.failureReports);
    if (c.failureReports) {
      EXPECT_EQ(seen.back().Failure, kLookbackDeliveryFailure);
    }
    // The two events accepted before the refusal are remembered, so another delivery of the same
    // events would skip them and start at the third.
    EXPECT_EQ(total(&LookbackObservation::Confirmed), 2u);
    EXPECT_TRUE(dedupe->Check(evs[1].Key.Key));
    EXPECT_FALSE(dedupe->Check(evs[2].Key.Key));
  }

  // A receipt whose client began closing can no longer be confirmed; an ended context ends
  // the delivery with its own error and no failure report.
  seen.clear();
  Sink closing;
  closing.autoAck = false;
  // Too high to be reached here, so the wrapper below alone decides which receipt is acknowledged.
  closing.ackAfterObservations = 1000000;
  base::CancelSource cancel;
  auto evs = events(3, 10, "closing-");
  auto ship = closing.Fn();
  // Acknowledges the first receipt once it exists and begins the close after the third message.
  // The second and third receipts are then still only admitted when the owner's lifetime changes.
  ReceiptShipFn firstAcked = [&](MessagePtr m, base::Duration t) {
    auto r = ship(m, t);
    if (closing.states.size() == 1) closing.states[0]->State = vrxclient::kReceiptFrameAcknowledged;
    if (closing.states.size() == 3) closing.owner->Lifetime = vrxclient::kReceiptLifetimeClosing;
    return r;
  };
  auto r = DeliverLookback(cancel.GetContext(), cfg, closing, evs, firstAcked);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "lookback receipt no longer confirmable");
  EXPECT_EQ(total(&LookbackObservation::Failures), 1u);
  EXPECT_TRUE(dedupe->Check(evs[0].Key.Key));  // acknowledged before the close began
  EXPECT_FALSE(dedupe->Check(evs[1].Key.Key));

  seen.clear();
  Sink slow;
  slow.autoAck = false;
  // Cancelled before the delivery starts. This sink acknowledges nothing by itself, so the
  // delivery could not succeed by waiting either.
  cancel.Cancel();
  auto cancelled = DeliverLookback(cancel.GetContext(), cfg, slow, events(2, 10, "c-"), slow.Fn());
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(base::ErrCancelled));
  EXPECT_EQ(total(&LookbackObservation::Failures), 0u);
}

TEST_F(Lookback, WarnsWhenFallingBehind) {
  // Each retry after a full buffer sleeps; the ticker moves the fake clock one second per
  // retry (and once more should it ever advance before the sleep began).
  struct Case {
    int retries;
    size_t warnings;  // the first at 10 seconds, then one a minute
  };
  // Warnings fall due at 10 and 70 seconds. 65 retries pass the first mark and 75 pass both, and
  // one extra second, 66 or 76, changes neither count.
  for (const Case& c : {Case{65, 1}, Case{75, 2}}) {
    base::FakeClock clock;
    base::CancelSource source{base::Context(clock)};
    Sink s;
    s.bufferFull = c.retries;
    std::atomic<int> calls{0};
    std::atomic<bool> running{true};
    std::thread ticker([&] {
      int seen = 0;
      while (running) {
        // Waits for the next ship call, but for some 50 ms at most. If the clock moved before the
        // retry began to sleep, no further call comes, and without the cap the delivery would
        // sleep on a clock that stands still.
        for (int i = 0; i < 50 && running && calls == seen; ++i) {
          std::this_thread::sleep_for(1ms);
        }
        seen = calls;
        std::this_thread::sleep_for(2ms);  // let the retry's sleep begin
        clock.Advance(1s);
      }
    });
    auto ship = s.Fn();
    std::vector<std::string> warnings;
    auto r = DeliverLookback(
        source.GetContext(), cfg, s, events(1, 10, "w" + std::to_string(c.retries)),
        [&](MessagePtr m, base::Duration t) {
          // Counted before shipping, and atomic because the ticker thread reads it.
          ++calls;
          return ship(m, t);
        },
        [&](const std::string& w) { warnings.push_back(w); });
    running = false;
    // Joined before the assertion, which returns from the test on failure: destroying a thread
    // that is still joinable ends the process.
    ticker.join();
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(warnings, std::vector<std::string>(c.warnings, "stream falling behind")) << c.retries;
  }
}

}  // namespace
}  // namespace utils
