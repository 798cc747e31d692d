/*
 * Drives an AckBuffer through its cycle: Add or AddAvailable admits messages and numbers them from
 * 1, TakeForDelivery hands them out, and Ack releases them from the oldest up to a given number.
 * ResetDelivery puts the hand-out back to the oldest message still held; BeginDrain, Drain and
 * Close end admission. A message has to be handed out before a number covering it can be
 * acknowledged, which is why the tests take before they ack. Where a producer or a drain has to
 * block, a second thread runs either that call or the one that ends it.
 */
#include "lib/vrxclient/ack_buffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "lib/vrxclient/errors.h"

namespace vrxclient {
namespace {

using namespace std::chrono_literals;

// A negative wait makes Add fail with ErrBufferFull at once when there is no room. A wait of 0 is
// the opposite: it blocks without a deadline.
constexpr base::Duration kNoWait = -1ns;

MessagePtr text(std::string t) {
  auto m = std::make_shared<protocol::DataMessage>();
  m->TextPayload = std::move(t);
  return m;
}

// The buffer starts with a window of one message, so a test that wants to hold more has to call
// UpdateCapacity first.
std::unique_ptr<AckBuffer> newBuffer(AckBufferOptions opts = {}) {
  auto b = AckBuffer::New(opts);
  EXPECT_TRUE(b);
  return std::move(*b);
}

// Moves the delivery position past what it returns: a second call yields only messages not handed
// out yet, until ResetDelivery. An empty result also tells the buffer that its consumer is idle,
// which the notifier tests rely on.
std::vector<Delivery> take(AckBuffer& b, size_t max = 1000) {
  std::vector<Delivery> out;
  b.TakeForDelivery(out, max);
  return out;
}

TEST(AckBuffer, NewBufferAdmitsOneFlaggedMessage) {
  auto b = newBuffer();
  auto m = text("a");
  ASSERT_TRUE(b->Add(m, kNoWait));
  EXPECT_EQ(m->SeqNum, 1u);
  EXPECT_TRUE(m->AckRequested);
  auto full = b->Add(text("b"), kNoWait);
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().Is(ErrBufferFull));

  // Room comes back with the acknowledgement, or with a larger window.
  std::thread acker([&] {
    // Gives the Add below time to find the buffer full and block before the only slot is freed.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(take(*b).size(), 1u);
    EXPECT_TRUE(b->Ack(1));
  });
  EXPECT_TRUE(b->Add(text("b"), 0ns));
  acker.join();
  // Message 2 is still held here, so the window of 2 leaves exactly one slot for the next Add.
  b->UpdateCapacity(2);
  EXPECT_TRUE(b->Add(text("c"), kNoWait));
}

TEST(AckBuffer, FlagsFollowTheWindow) {
  struct Case {
    uint64_t window;
    std::vector<uint64_t> flagged;
  };
  // The expected flags fit an interval of half the window, rounded down: 10 and 11 both give 5, so
  // 5, 10 and 15 are flagged, while 3 gives 1 and every message is flagged.
  for (const auto& c :
       {Case{10, {5, 10, 15}}, Case{3, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
        Case{11, {5, 10, 15}}}) {
    auto b = newBuffer();
    b->UpdateCapacity(c.window);
    std::vector<uint64_t> flagged;
    for (int i = 0; i < 15; ++i) {
      // Emptying a full buffer lets the loop reach 15 messages with a window of 3 or 10. Numbering
      // and the flag interval carry on across the acknowledgement, so the flags stay on the same
      // multiples.
      if (b->Held() == c.window) {
        take(*b);
        ASSERT_TRUE(b->Ack(b->GetUnAcked().back()->SeqNum));
      }
      auto m = text("x");
      ASSERT_TRUE(b->Add(m, kNoWait));
      if (m->AckRequested) flagged.push_back(m->SeqNum);
    }
    EXPECT_EQ(flagged, c.flagged) << c.window;
  }
}

TEST(AckBuffer, WindowZeroAdmitsNothing) {
  auto b = newBuffer();
  b->UpdateCapacity(0);
  EXPECT_FALSE(b->Add(text("a"), kNoWait));
  b->UpdateCapacity(1);
  EXPECT_TRUE(b->Add(text("a"), kNoWait));
}

TEST(AckBuffer, HugeWindowCostsNoMemoryUpFront) {
  auto b = newBuffer();
  // Storage has to grow with the messages held and not with the window, since no allocation could
  // match the largest 64-bit count.
  b->UpdateCapacity(std::numeric_limits<uint64_t>::max());
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(b->Add(text("a"), kNoWait));
  EXPECT_EQ(b->Held(), 100u);
}

TEST(AckBuffer, CumulativeAckReleasesOldest) {
  auto b = newBuffer();
  b->UpdateCapacity(4);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(b->Add(text("m"), kNoWait));
  EXPECT_FALSE(b->Add(text("full"), kNoWait));
  EXPECT_EQ(take(*b).size(), 4u);
  // Acknowledging 3 releases 1, 2 and 3 together and leaves only 4, so a window of 4 takes exactly
  // three more.
  ASSERT_TRUE(b->Ack(3));
  EXPECT_EQ(b->Held(), 1u);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(b->Add(text("m"), kNoWait));
  EXPECT_FALSE(b->Add(text("full"), kNoWait));
}

TEST(AckBuffer, AckRules) {
  int acks = 0;
  AckBufferOptions opts;
  opts.OnAck = [&] { ++acks; };
  auto b = newBuffer(opts);
  b->UpdateCapacity(10);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(b->Add(text("m"), kNoWait));
  // Only 1 and 2 are handed out. After Ack(1) the buffer holds 2, 3 and 4 at indexes 0 to 2, with
  // 3 as the next to deliver, and the error texts below report those positions.
  take(*b, 2);
  ASSERT_TRUE(b->Ack(1));
  EXPECT_EQ(b->Ack(1).error().Text(), "acked message (seq: 1) is not in buffer");
  EXPECT_EQ(b->Ack(9).error().Text(), "unexpected acked sequence number: 9");
  // The largest number gets the text used for released messages, while 9, which is also past the
  // newest one, is reported as unexpected.
  EXPECT_EQ(b->Ack(std::numeric_limits<uint64_t>::max()).error().Text(),
            "acked message (seq: 18446744073709551615) is not in buffer");
  EXPECT_EQ(b->Ack(4).error().Text(),
            "acked message (seq: 4, index: 2) has not yet been delivered (next_seq: 3, "
            "next_index: 1)");
  // OnAck runs for refused acknowledgements too: one succeeded and four failed, which makes 5.
  EXPECT_EQ(acks, 5);
  EXPECT_EQ(b->Held(), 3u);

  // After a reconnection the oldest may be acknowledged before anything is resent.
  b->ResetDelivery();
  // The reset moves the next delivery back from 3 to 2, so 3 counts as undelivered again although
  // it was never handed out before either.
  EXPECT_EQ(b->Ack(3).error().Text(),
            "acked message (seq: 3, index: 1) has not yet been delivered (next_seq: 2, "
            "next_index: 0)");
  EXPECT_TRUE(b->Ack(2));
}

TEST(AckBuffer, ResetDeliveryResendsEverythingOldestFirst) {
  auto b = newBuffer();
  b->UpdateCapacity(5);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(b->Add(text(std::to_string(i)), kNoWait));
  EXPECT_EQ(take(*b, 3).size(), 3u);
  ASSERT_TRUE(b->Ack(2));
  // The window drops below the three messages still held. It limits admission only, so the resend
  // below still returns 3, 4 and 5.
  b->UpdateCapacity(1);
  b->ResetDelivery();
  auto again = take(*b);
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(again[0].Message->SeqNum, 3u);
  EXPECT_EQ(again[2].Message->SeqNum, 5u);
}

TEST(AckBuffer, SizeEstimates) {
  protocol::DataMessage t;
  t.TextPayload = std::string(10, 'x');
  // Each estimate starts from 256 bytes, to which the text adds its length: 256 + 10.
  EXPECT_EQ(EstimateMessageSize(t), 266u);
  protocol::DataMessage j;
  j.JsonPayload["a"] = 5;
  // An entry with a one-letter key counts 65, as each level of the nested case below does. The
  // number adds the remaining 16: 256 + 65 + 16 = 337.
  EXPECT_EQ(EstimateMessageSize(j), 337u);
  // Nesting 32 deep counts a fixed amount instead of walking on.
  protocol::DataMessage deep;
  boost::json::object inner;
  // Builds 40 levels from the inside out, so the walk meets its limit of 32 before it reaches the
  // innermost object.
  for (int i = 0; i < 40; ++i) {
    boost::json::object outer;
    outer["k"] = std::move(inner);
    inner = std::move(outer);
  }
  deep.JsonPayload = inner;
  EXPECT_EQ(EstimateMessageSize(deep), 256u + 32u * 65u + 4096u);
}

TEST(AckBuffer, ByteLimitFlagsAndWaitsForTheFlaggedOne) {
  AckBufferOptions opts;
  opts.MaxBytes = 1000;
  auto b = newBuffer(opts);
  b->UpdateCapacity(100);
  auto big = text(std::string(2000 - 256, 'x'));
  // One message may exceed the byte limit when no flagged one is outstanding, since otherwise it
  // could never be sent. It is flagged itself, so that its acknowledgement will free the bytes.
  ASSERT_TRUE(b->Add(big, kNoWait));
  EXPECT_TRUE(big->AckRequested);
  EXPECT_EQ(b->BufferedBytes(), 2000u);
  EXPECT_TRUE(b->Add(text(std::string(2000, 'y')), kNoWait).error().Is(ErrBufferFull));
  take(*b);
  ASSERT_TRUE(b->Ack(big->SeqNum));
  EXPECT_EQ(b->BufferedBytes(), 0u);
  // With nothing held the exception applies again, and 2256 estimated bytes pass a limit of 1000.
  EXPECT_TRUE(b->Add(text(std::string(2000, 'y')), kNoWait));
}

TEST(AckBuffer, ByteThresholdFlagsBeforeTheLimit) {
  AckBufferOptions opts;
  opts.MaxBytes = 16000;
  auto b = newBuffer(opts);
  b->UpdateCapacity(1000);
  // Half full from here on: a flag at least every 1000 estimated bytes.
  std::vector<uint64_t> flagged;
  for (int i = 0; i < 32; ++i) {
    auto m = text(std::string(244, 'x'));  // 500 bytes each
    ASSERT_TRUE(b->Add(m, kNoWait));
    if (m->AckRequested) flagged.push_back(m->SeqNum);
  }
  // Message 16 brings the total to 8000, half of 16000, and from there two messages make up each
  // 1000 bytes. The window of 1000 has no part in this, as 32 messages are far below half of it.
  // Message 32 fills the limit exactly.
  EXPECT_EQ(flagged, (std::vector<uint64_t>{16, 18, 20, 22, 24, 26, 28, 30, 32}));
  // The next one would pass the limit while a flagged one is outstanding.
  EXPECT_TRUE(b->Add(text(std::string(244, 'x')), kNoWait).error().Is(ErrBufferFull));
}

TEST(AckBuffer, TimeoutsAndBackPressure) {
  std::atomic<int> pressure = 0;
  AckBufferOptions opts;
  opts.OnBackPressure = [&] { ++pressure; };
  auto b = newBuffer(opts);
  ASSERT_TRUE(b->Add(text("a"), 0ns));
  EXPECT_TRUE(b->Add(text("b"), kNoWait).error().Is(ErrBufferFull));
  EXPECT_EQ(pressure, 0);
  // A bounded wait that runs out reports back-pressure; the immediate refusal above does not.
  EXPECT_TRUE(b->Add(text("b"), 30ms).error().Is(ErrBufferFull));
  EXPECT_GE(pressure, 1);
  pressure = 0;
  std::thread acker([&] {
    std::this_thread::sleep_for(30ms);
    take(*b);
    EXPECT_TRUE(b->Ack(1));
  });
  // This producer is blocked for about as long as the one that timed out, but it waits without a
  // deadline and is admitted, so OnBackPressure stays silent.
  EXPECT_TRUE(b->Add(text("b"), 0ns));
  acker.join();
  EXPECT_EQ(pressure, 0);
  // A null message is refused at once with ErrBufferFull. The buffer is full and the wait is 0, so
  // a real message would block here.
  EXPECT_TRUE(b->Add(nullptr, 0ns).error().Is(ErrBufferFull));
}

// A waiting producer is woken once a quarter of the window is free; room that frees below
// that is still taken when its deadline comes, so a timeout means there was none.
TEST(AckBuffer, WaitingProducersWakeForAQuarterOrTakeAnyRoomAtTheirDeadline) {
  auto b = newBuffer();
  b->UpdateCapacity(8);
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(b->Add(text("x"), 0ns));
  take(*b);
  auto late = std::async(std::launch::async, [&] { return b->Add(text("late"), 200ms); });
  std::this_thread::sleep_for(20ms);
  // Frees one slot of 8, below the quarter of 2, so the producer is not woken and takes the slot
  // when its 200 ms are over.
  ASSERT_TRUE(b->Ack(1));
  EXPECT_TRUE(late.get());

  auto woken = std::async(std::launch::async, [&] { return b->Add(text("woken"), 0ns); });
  std::this_thread::sleep_for(20ms);
  take(*b);
  // Messages 2 to 9 are held at this point. Releasing 2 and 3 frees exactly the quarter, and the
  // woken producer brings the count from 6 to 7.
  ASSERT_TRUE(b->Ack(3));  // a quarter of the window
  ASSERT_EQ(woken.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(woken.get());
  EXPECT_EQ(b->Held(), 7u);
}

// Acknowledged records are freed by the next admission, or at once when nothing is left held,
// so a producer that stops keeps none of them alive.
TEST(AckBuffer, AcknowledgedRecordsAreFreedByTheNextAdmissionOrWhenNothingIsHeld) {
  auto b = newBuffer();
  b->UpdateCapacity(10);
  // Weak pointers show when the buffer lets go of a record without keeping it alive themselves;
  // for the same reason each message is moved into Add.
  std::vector<std::weak_ptr<protocol::DataMessage>> sent;
  for (int i = 0; i < 4; ++i) {
    auto m = text("x");
    sent.push_back(m);
    ASSERT_TRUE(b->Add(std::move(m), 0ns));
  }
  take(*b);
  ASSERT_TRUE(b->Ack(2));
  std::vector<MessagePtr> next{text("y")};
  ASSERT_EQ(*b->AddAvailable(next), 1u);
  EXPECT_TRUE(sent[0].expired() && sent[1].expired());
  EXPECT_FALSE(sent[2].expired());
  take(*b);
  // Number 5 is the newest message, so this empties the buffer and the records are freed without
  // another admission.
  ASSERT_TRUE(b->Ack(5));
  EXPECT_TRUE(sent[2].expired() && sent[3].expired());
}

TEST(AckBuffer, BeginDrainReleasesWaitingProducers) {
  auto b = newBuffer();
  ASSERT_TRUE(b->Add(text("a"), 0ns));
  std::thread drainer([&] {
    std::this_thread::sleep_for(20ms);
    b->BeginDrain();
  });
  // With a wait of 0 only the drain can end this call, so BeginDrain has to wake blocked producers
  // as well as refuse new ones.
  auto r = b->Add(text("b"), 0ns);
  drainer.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrClientClosed));
  EXPECT_TRUE(b->Add(text("c"), kNoWait).error().Is(ErrClientClosed));
}

TEST(AckBuffer, DrainFlagsTheTailCopyOnly) {
  auto b = newBuffer();
  b->UpdateCapacity(10);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(b->Add(text("m"), kNoWait));
  b->BeginDrain();
  // Three messages in a window of 10 carry no flag, as the first would fall on 5. The drain
  // therefore asks for an acknowledgement on the last delivery and leaves the shared message
  // itself unchanged.
  auto d = take(*b);
  ASSERT_EQ(d.size(), 3u);
  EXPECT_FALSE(d[1].ForceAck);
  EXPECT_TRUE(d[2].ForceAck);
  EXPECT_FALSE(d[2].Message->AckRequested);
}

// The real clock's timers, run late: every timer is dropped, as if the timer thread were busy.
class LateTimers final : public base::Clock {
 public:
  base::SysTime Now() const override { return base::Clock::Real().Now(); }
  base::Instant Steady() const override { return base::Clock::Real().Steady(); }
  // Waits on a condition variable still end on time. Only callbacks given to Schedule are lost, so
  // code that relies on a timer to signal a deadline would keep waiting.
  bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 base::Instant deadline, const std::function<bool()>& pred) const override {
    return base::Clock::Real().WaitUntil(cv, lock, deadline, pred);
  }
  // Drops the callback but still hands out a fresh id, so callers see an ordinary timer that has
  // not fired yet.
  base::TimerId Schedule(base::Instant, std::function<void()>) override { return ++next_; }
  bool Cancel(base::TimerId) override { return true; }

 private:
  base::TimerId next_ = 0;
};

TEST(AckBuffer, DrainEndsAtItsDeadlineBeforeTheDeadlineTimerRuns) {
  auto b = newBuffer();
  ASSERT_TRUE(b->Add(text("m"), kNoWait));
  LateTimers late;
  base::CancelSource rescue{base::Context(late)};
  std::promise<void> drained;
  std::thread stopper([&, done = drained.get_future()] {
    // Only so that a drain that misses its deadline still ends.
    if (done.wait_for(3s) == std::future_status::timeout) rescue.Cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  // The context's own 30 ms timer never fires, so Drain has to compare the deadline with the clock
  // itself. Were it to wait for the context, the rescue would end it after 3 s with a
  // cancellation, and both the error and the time checks would fail.
  auto r = b->Drain(rescue.GetContext().WithTimeout(30ms));
  const auto took = std::chrono::steady_clock::now() - start;
  // Must come before the join, or the stopper would sit out its full 3 s.
  drained.set_value();
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrDeadlineExceeded)) << r.error().Text();
  EXPECT_LT(took, 2s);
}

TEST(AckBuffer, DrainReportsWhatStaysUnacked) {
  auto b = newBuffer();
  b->UpdateCapacity(10);
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(b->Add(text("m"), kNoWait));
  take(*b);
  // Number 6 carries no flag, yet it can be acknowledged like any delivered message. It leaves 7,
  // 8 and 9 for the report.
  ASSERT_TRUE(b->Ack(6));
  base::CancelSource cancel;
  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    cancel.Cancel();
  });
  auto r = b->Drain(cancel.GetContext());
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "draining: 3 unacknowledged messages (sequences 7..9): context canceled");
  // The error carries the counts as a DrainError and still matches the cause that ended the wait,
  // so callers can test for either.
  const auto* detail = r.error().As<DrainError>();
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->Unacked, 3);
  EXPECT_EQ(detail->FirstSeq, 7u);
  EXPECT_EQ(detail->LastSeq, 9u);
  EXPECT_TRUE(r.error().Is(base::ErrCancelled));

  std::thread acker([&] {
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(b->Ack(9));
  });
  // A cancelled drain leaves the buffer usable for acknowledgements, so a second Drain can wait
  // for the rest and succeed.
  EXPECT_TRUE(b->Drain(base::Context()));
  acker.join();
}

TEST(AckBuffer, CloseKeepsHeldMessagesReadable) {
  auto b = newBuffer();
  b->UpdateCapacity(10);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(b->Add(text(std::to_string(i)), kNoWait));
  take(*b);
  ASSERT_TRUE(b->Ack(3));
  b->Close();
  auto held = b->GetUnAcked();
  // Texts count from 0 and sequence numbers from 1, so after Ack(3) the oldest message left is
  // number 4 with the text "3".
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held[0]->TextPayload, "3");
  EXPECT_TRUE(b->Add(text("x"), kNoWait).error().Is(ErrClientClosed));
  EXPECT_TRUE(b->Drain(base::Context()).error().Is(ErrClientClosed));
}

TEST(AckBuffer, TransmissionLimitRetiresAfterTheLastSend) {
  auto b = newBuffer();
  b->UpdateCapacity(10);
  auto limited = std::make_shared<ReceiptState>();
  auto plain = std::make_shared<ReceiptState>();
  // The last argument limits how often a message may be handed out; 0 means no limit.
  ASSERT_TRUE(b->Add(text("once"), kNoWait, limited, 1));
  ASSERT_TRUE(b->Add(text("free"), kNoWait, plain, 0));
  EXPECT_EQ(limited->State, kReceiptFrameAdmitted);
  EXPECT_EQ(take(*b).size(), 2u);
  b->ResetDelivery();
  // The one permitted send has been used, so the reset retires the message instead of queueing it
  // again. Its receipt ends as retired, and the later acknowledgements do not change that.
  EXPECT_EQ(limited->State, kReceiptFrameRetired);
  auto again = take(*b);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].Message->TextPayload, "free");
  EXPECT_EQ(b->GetUnAcked().size(), 1u);
  EXPECT_TRUE(b->Ack(1));  // a released retired number is ignored
  EXPECT_TRUE(b->Ack(2));
  EXPECT_EQ(plain->State, kReceiptFrameAcknowledged);
  EXPECT_EQ(limited->State, kReceiptFrameRetired);
}

TEST(AckBuffer, NotifiesAnIdleConsumerOnce) {
  auto b = newBuffer();
  b->UpdateCapacity(10);
  int calls = 0;
  b->SetDeliveryNotifier([&] { ++calls; });
  ASSERT_TRUE(b->Add(text("a"), kNoWait));
  EXPECT_EQ(calls, 0);  // nobody waited yet
  take(*b);
  // The empty take is what marks the consumer as waiting. The next Add calls the notifier and
  // clears that mark, so "b" causes one call and "c" none.
  EXPECT_TRUE(take(*b).empty());
  ASSERT_TRUE(b->Add(text("b"), kNoWait));
  ASSERT_TRUE(b->Add(text("c"), kNoWait));
  EXPECT_EQ(calls, 1);
}

TEST(AckBuffer, AddAvailableAdmitsWhatFitsAsAddWould) {
  auto b = newBuffer();
  b->UpdateCapacity(10);
  int calls = 0;
  b->SetDeliveryNotifier([&] { ++calls; });
  EXPECT_TRUE(take(*b).empty());  // the consumer waits

  std::vector<MessagePtr> msgs;
  for (int i = 0; i < 14; ++i) msgs.push_back(text("m" + std::to_string(i)));
  // Keeps a second pointer to each message, because AddAvailable moves the admitted ones out of
  // msgs.
  const std::vector<MessagePtr> given = msgs;
  auto n = b->AddAvailable(msgs);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 10u);
  EXPECT_EQ(calls, 1);
  for (size_t i = 0; i < 14; ++i) {
    EXPECT_EQ(msgs[i] == nullptr, i < 10) << i;  // admitted ones are moved out
    EXPECT_EQ(given[i]->SeqNum, i < 10 ? i + 1 : 0) << i;
    EXPECT_EQ(given[i]->AckRequested, i == 4 || i == 9) << i;  // as Add flags them
  }
  auto full = b->AddAvailable(std::span(msgs).subspan(10));
  ASSERT_TRUE(full);
  // Having no room is a success with a count of 0 here, where Add would return ErrBufferFull.
  EXPECT_EQ(*full, 0u);
  EXPECT_EQ(b->Held(), 10u);
  EXPECT_EQ(take(*b).size(), 10u);

  // A byte limit stops it too, at the message that would need the flagged one acknowledged.
  AckBufferOptions limited;
  // Three one-letter texts of 257 estimated bytes fill the limit of 771 exactly; a fourth would
  // bring the total to 1028.
  limited.MaxBytes = 3 * (256 + 1);
  auto c = newBuffer(limited);
  c->UpdateCapacity(100);
  std::vector<MessagePtr> small{text("a"), text("b"), text("c"), text("d"), text("e")};
  auto m = c->AddAvailable(small);
  ASSERT_TRUE(m);
  auto viaAdd = newBuffer(limited);
  viaAdd->UpdateCapacity(100);
  size_t k = 0;
  while (k < 5 && viaAdd->Add(text("z"), kNoWait)) ++k;
  EXPECT_EQ(*m, k);
  EXPECT_EQ(k, 3u);
  // The first message that did not fit stays with the caller, who can offer it again.
  EXPECT_NE(small[*m], nullptr);

  c->Close();
  auto closed = c->AddAvailable(std::span(small).subspan(*m));
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().Is(ErrClientClosed));
}

}  // namespace
}  // namespace vrxclient
