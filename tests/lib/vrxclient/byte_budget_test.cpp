/*
 * Checks how a ByteBudget divides a byte total among registered groups, and how two AckBuffers
 * share one. ReserveFor either admits a request, which then counts in Used, or sets the Waiter it
 * was given. ReleaseFor passes returned bytes to the waiters in steps; a Wake fires once a
 * waiter's whole request is covered, and the caller then repeats ReserveFor with the same Waiter
 * to claim it. A waiter that gives up has to be cancelled, or the bytes already granted to it
 * would stay counted.
 */
#include "lib/vrxclient/byte_budget.h"

#include <gtest/gtest.h>

#include <thread>

#include "lib/vrxclient/ack_buffer.h"
#include "lib/vrxclient/errors.h"

namespace vrxclient {
namespace {

using namespace std::chrono_literals;
using Waiter = std::shared_ptr<ByteBudget::Waiter>;

// A fair budget counts bytes per group, so a buffer cannot join without naming one. A simple
// budget needs no group, as the last test shows.
TEST(ByteBudget, FairBudgetNeedsAGroup) {
  auto budget = ByteBudget::NewFair(1000, 0, 0);
  AckBufferOptions opts;
  opts.SharedBudget = budget;
  auto b = AckBuffer::New(opts);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Text(), "fair byte budget requires BudgetGroup");
}

TEST(ByteBudget, ReserveDecidesByShare) {
  for (uint64_t reserve : {0u, 500000u}) {
    auto budget = ByteBudget::NewFair(1000000, reserve, 0);
    auto* a = *budget->Register("a");
    auto* other = *budget->Register("b");
    Waiter w;
    auto wake = std::make_shared<Wake>();
    ASSERT_TRUE(budget->ReserveFor(400000, false, a, w, wake).Admitted);
    ASSERT_TRUE(budget->ReserveFor(1, false, other, w, wake).Admitted);  // b is active too
    // This would bring "a" to 600000, above half of the total, while 599999 bytes are free.
    // Without a reserve the free bytes are lent anyway; with a reserve of 500000 the request has
    // to wait.
    const auto r = budget->ReserveFor(200000, false, a, w, wake);
    EXPECT_EQ(r.Admitted, reserve == 0) << reserve;
    EXPECT_EQ(w != nullptr, reserve != 0);
    if (w) budget->Cancel(w);
  }
}

TEST(ByteBudget, GrantsInStepsAndWakesOnlyWhenWhole) {
  auto budget = ByteBudget::NewFair(300000, 0, 0);
  auto* a = *budget->Register("a");
  auto* b = *budget->Register("b");
  Waiter none;
  auto wake = std::make_shared<Wake>();
  ASSERT_TRUE(budget->ReserveFor(300000, false, b, none, wake).Admitted);
  Waiter w;
  auto mine = std::make_shared<Wake>();
  ASSERT_FALSE(budget->ReserveFor(200000, false, a, w, mine).Admitted);
  ASSERT_TRUE(w);
  // Each release lets one step of at most 64 KiB through.
  budget->ReleaseFor(65536, 0, b);
  EXPECT_EQ(budget->Used(), 300000u);
  budget->ReleaseFor(65536, 0, b);
  // Two steps have granted 131072 of the 200000 bytes. The waiter must not be woken for a part it
  // could not use.
  EXPECT_FALSE(mine->WaitUntil(base::Clock::Real(), base::Clock::Real().Steady() + 10ms));
  // The waiter still lacks 68928 bytes, one full step and 3392 more. This release covers both and
  // leaves 31072 free.
  budget->ReleaseFor(100000, 0, b);
  EXPECT_TRUE(mine->WaitUntil(base::Clock::Real(), base::Clock::Real().Steady() + 10ms));
  // Repeating the request with the same waiter claims the grant without charging it twice. Of the
  // first 300000 bytes 231072 were released, so Used is 68928 + 200000 = 268928.
  EXPECT_TRUE(budget->ReserveFor(200000, false, a, w, mine).Admitted);
  EXPECT_EQ(budget->Used(), 300000u - 231072u + 200000u);
}

TEST(ByteBudget, CancelReturnsAPartialGrant) {
  auto budget = ByteBudget::NewFair(100000, 0, 0);
  auto* a = *budget->Register("a");
  auto* b = *budget->Register("b");
  Waiter none;
  auto wake = std::make_shared<Wake>();
  ASSERT_TRUE(budget->ReserveFor(100000, false, b, none, wake).Admitted);
  Waiter w;
  ASSERT_FALSE(budget->ReserveFor(90000, false, a, w, wake).Admitted);
  budget->ReleaseFor(70000, 0, b);
  EXPECT_EQ(budget->Used(), 100000u);  // two steps: 65536, then the 4464 left
  // The 70000 bytes granted so far go back, which leaves the 30000 that "b" still holds.
  budget->Cancel(w);
  EXPECT_EQ(budget->Used(), 30000u);
}

TEST(ByteBudget, WaitingGroupsAreServedInTurn) {
  auto budget = ByteBudget::NewFair(65536 * 4, 0, 0);
  auto* hog = *budget->Register("hog");
  auto* a = *budget->Register("a");
  auto* b = *budget->Register("b");
  Waiter none;
  auto wake = std::make_shared<Wake>();
  ASSERT_TRUE(budget->ReserveFor(65536 * 4, false, hog, none, wake).Admitted);
  Waiter wa, wb;
  auto wakeA = std::make_shared<Wake>();
  auto wakeB = std::make_shared<Wake>();
  ASSERT_FALSE(budget->ReserveFor(65536 * 2, false, a, wa, wakeA).Admitted);
  ASSERT_FALSE(budget->ReserveFor(65536 * 2, false, b, wb, wakeB).Admitted);
  // This instant has passed by the time it is used, so each WaitUntil below only checks whether
  // the wake has fired.
  const auto instant = base::Clock::Real().Steady();
  // Each waiter needs two steps. Serving them in turn completes "a" with the third release while
  // "b" has only half.
  for (int i = 0; i < 3; ++i) budget->ReleaseFor(65536, 0, hog);  // a, b, a
  EXPECT_FALSE(wakeB->WaitUntil(base::Clock::Real(), instant));
  EXPECT_TRUE(wakeA->WaitUntil(base::Clock::Real(), instant));
  budget->ReleaseFor(65536, 0, hog);  // b
  EXPECT_TRUE(wakeB->WaitUntil(base::Clock::Real(), instant));
}

TEST(ByteBudget, EscapeAdmitsBeyondTheTotal) {
  for (bool fair : {false, true}) {
    auto budget = fair ? ByteBudget::NewFair(1000, 0, 0) : ByteBudget::NewSimple(1000);
    auto* g = *budget->Register("g");
    Waiter w;
    auto wake = std::make_shared<Wake>();
    // The true argument lets the request through although it is five times the total, and the
    // excess shows in Used.
    const auto r = budget->ReserveFor(5000, true, g, w, wake);
    EXPECT_TRUE(r.Admitted);
    EXPECT_TRUE(r.Escaped);
    EXPECT_EQ(r.Used, 5000u);
  }
}

// Two buffers under one simple budget: the second buffer's producer waits for bytes the first
// gives back, and closing returns everything.
TEST(ByteBudget, BuffersShareASimpleBudget) {
  auto budget = ByteBudget::NewSimple(1000);
  AckBufferOptions opts;
  opts.SharedBudget = budget;
  auto first = std::move(*AckBuffer::New(opts));
  auto second = std::move(*AckBuffer::New(opts));
  first->UpdateCapacity(10);
  second->UpdateCapacity(10);
  // Takes the estimated size wanted, not the text length. The estimate adds 256 to the text, so n
  // must be at least 256 or the subtraction wraps around.
  auto msg = [](size_t n) {
    auto m = std::make_shared<protocol::DataMessage>();
    m->TextPayload.assign(n - 256, 'x');
    return m;
  };
  // An unflagged first message would escape; flag it away by admitting a flagged one first.
  auto a = msg(600);
  ASSERT_TRUE(first->Add(a, -1ns));
  EXPECT_EQ(budget->Used(), 600u);
  auto b = msg(600);
  ASSERT_TRUE(second->Add(b, -1ns));  // nothing flagged outstanding there: escapes, flagged
  EXPECT_TRUE(b->AckRequested);
  EXPECT_EQ(budget->Used(), 1200u);
  // The second buffer now has a flagged message outstanding, so it no longer escapes and has to
  // respect the exceeded total.
  EXPECT_TRUE(second->Add(msg(300), -1ns).error().Is(ErrBufferFull));
  std::thread acker([&] {
    std::this_thread::sleep_for(20ms);
    std::vector<Delivery> d;
    first->TakeForDelivery(d, 10);
    EXPECT_TRUE(first->Ack(a->SeqNum));
  });
  // The first buffer's acknowledgement brings Used from 1200 down to 600, which lets these 300
  // bytes in and makes 900, all held by the second buffer.
  EXPECT_TRUE(second->Add(msg(300), 2s));
  acker.join();
  EXPECT_EQ(budget->Used(), 900u);
  second->Close();
  EXPECT_EQ(budget->Used(), 0u);
}

}  // namespace
}  // namespace vrxclient
