#include "support/acktrack/tracker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "base/context.h"
#include "lib/vrxclient/errors.h"
#include "support/utils/client_view.h"

namespace acktrack {
namespace {

using namespace std::chrono_literals;
using Positions = std::map<std::string, std::string>;

// A client that numbers what it admits and holds it until the test acknowledges it.
class FakeClient : public utils::TrackerClient {
 public:
  base::Expected<void> Ship(const vrxclient::MessagePtr& msg, base::Duration) override {
    if (failNext) {
      failNext = false;
      return base::Error(vrxclient::ErrBufferFull);
    }
    msg->SeqNum = next++;
    held.push_back(msg);
    if (duringShip) duringShip();
    return {};
  }
  base::Expected<std::vector<vrxclient::SharedMessage>> GetUnsent() override {
    if (unsentError) return *unsentError;
    std::vector<vrxclient::SharedMessage> out(held.begin(), held.end());
    if (auto hook = std::exchange(duringGetUnsent, nullptr)) hook();
    return out;
  }
  void AckUpTo(uint64_t seq) {
    std::erase_if(held, [&](const vrxclient::MessagePtr& m) { return m->SeqNum <= seq; });
  }

  uint64_t next = 100;  // the client's numbering need not start at 1
  bool failNext = false;
  std::optional<base::Error> unsentError;
  std::function<void()> duringShip;
  std::function<void()> duringGetUnsent;  // runs once
  std::vector<vrxclient::MessagePtr> held;
};

vrxclient::MessagePtr msg() { return std::make_shared<vrxclient::protocol::DataMessage>(); }

class TrackerTest : public ::testing::Test {
 protected:
  std::unique_ptr<ACKTracker> tracker(int64_t streams = 8, int64_t bytes = 16) {
    auto t = NewACKTracker(&client, streams, bytes);
    EXPECT_TRUE(t.has_value());
    return std::move(*t);
  }
  std::vector<ACKDependency> shipN(ACKTracker& t, int n) {
    std::vector<ACKDependency> deps;
    for (int i = 0; i < n; ++i) {
      auto d = t.Ship(msg(), 1s);
      EXPECT_TRUE(d.has_value()) << d.error().Text();
      deps.push_back(*d);
    }
    return deps;
  }
  static Positions confirm(ACKTracker& t) {
    auto r = t.Confirm();
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return r ? *r : Positions{};
  }

  FakeClient client;
};

TEST_F(TrackerTest, ConfirmsOnlyWhatIsAcknowledgedUpToTheCandidate) {
  auto t = tracker();
  auto deps = shipN(*t, 5);
  EXPECT_EQ(deps[0].Index(), 1u);
  EXPECT_EQ(deps[4].Index(), 5u);
  ASSERT_TRUE(t->Candidate("a", "three", deps[2]));
  ASSERT_TRUE(t->Candidate("b", "four", deps[3]));
  ASSERT_TRUE(t->Candidate("c", "nothing"));  // no dependency: confirmable at once
  EXPECT_EQ(confirm(*t), (Positions{{"c", "nothing"}}));

  client.AckUpTo(102);  // the messages of indexes 4 and 5 are still held
  EXPECT_EQ(confirm(*t), (Positions{{"a", "three"}}));
  EXPECT_EQ(confirm(*t), Positions{});  // a confirmed candidate is not returned twice
  client.AckUpTo(104);
  EXPECT_EQ(confirm(*t), (Positions{{"b", "four"}}));
}

TEST_F(TrackerTest, StreamKeepsItsOldestAndNewestCandidate) {
  auto t = tracker();
  auto deps = shipN(*t, 3);
  ASSERT_TRUE(t->Candidate("s", "p1", deps[0]));
  ASSERT_TRUE(t->Candidate("s", "p2", deps[1]));
  ASSERT_TRUE(t->Candidate("s", "p3", deps[2]));
  client.AckUpTo(102);
  EXPECT_EQ(confirm(*t), (Positions{{"s", "p3"}}));
  EXPECT_EQ(confirm(*t), Positions{});

  // Only the oldest is acknowledged: it is returned, and the newest waits as the next probe.
  deps = shipN(*t, 2);
  ASSERT_TRUE(t->Candidate("s", "p4", deps[0]));
  ASSERT_TRUE(t->Candidate("s", "p5", deps[1]));
  client.AckUpTo(103);
  EXPECT_EQ(confirm(*t), (Positions{{"s", "p4"}}));
  client.AckUpTo(104);
  EXPECT_EQ(confirm(*t), (Positions{{"s", "p5"}}));
}

TEST_F(TrackerTest, IndexesOfAStreamNeverGoDown) {
  auto t = tracker();
  auto deps = shipN(*t, 2);
  ASSERT_TRUE(t->Candidate("s", "late", deps[1]));
  ASSERT_TRUE(t->Candidate("s", "early-dep", deps[0]));  // still waits for index 2
  ASSERT_TRUE(t->Candidate("s", "none"));                // and so does this one
  client.AckUpTo(100);
  EXPECT_EQ(confirm(*t), Positions{});
  client.AckUpTo(101);
  EXPECT_EQ(confirm(*t), (Positions{{"s", "none"}}));
}

TEST_F(TrackerTest, CandidateRegisteredDuringConfirmSurvivesAsProbe) {
  auto t = tracker();
  auto deps = shipN(*t, 2);
  ASSERT_TRUE(t->Candidate("s", "p1", deps[0]));
  client.AckUpTo(100);
  client.duringGetUnsent = [&] { EXPECT_TRUE(t->Candidate("s", "p2", deps[1])); };
  EXPECT_EQ(confirm(*t), (Positions{{"s", "p1"}}));
  EXPECT_EQ(confirm(*t), Positions{});
  client.AckUpTo(101);
  EXPECT_EQ(confirm(*t), (Positions{{"s", "p2"}}));
}

TEST_F(TrackerTest, MessageShippedAroundTheTrackerBreaksItForGood) {
  auto t = tracker();
  auto deps = shipN(*t, 1);
  ASSERT_TRUE(client.Ship(msg(), 1s));
  auto d = t->Ship(msg(), 1s);
  ASSERT_FALSE(d.has_value());
  EXPECT_TRUE(d.error().Is(ErrSequenceOrdering));
  EXPECT_TRUE(t->Ship(msg(), 1s).error().Is(ErrSequenceOrdering));
  EXPECT_TRUE(t->Candidate("s", "p", deps[0]).error().Is(ErrSequenceOrdering));
  EXPECT_TRUE(t->Confirm().error().Is(ErrSequenceOrdering));
}

TEST_F(TrackerTest, ConfirmDuringAShipSeesTheMessageAsUnacknowledged) {
  auto t = tracker();
  ASSERT_TRUE(t->Candidate("s", "zero"));
  std::optional<base::Expected<Positions>> during;
  client.duringShip = [&] { during = t->Confirm(); };
  auto first = t->Ship(msg(), 1s);  // the very first ship: the tracker knows no number yet
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(during.has_value());
  ASSERT_TRUE(during->has_value()) << during->error().Text();
  EXPECT_EQ(**during, (Positions{{"s", "zero"}}));

  ASSERT_TRUE(t->Candidate("s", "one", *first));
  during.reset();
  ASSERT_TRUE(t->Ship(msg(), 1s));  // a later ship: the list holds both messages
  ASSERT_TRUE(during->has_value()) << during->error().Text();
  EXPECT_EQ(**during, Positions{});
  client.duringShip = nullptr;
  client.AckUpTo(100);
  EXPECT_EQ(confirm(*t), (Positions{{"s", "one"}}));
}

TEST_F(TrackerTest, ForeignMessagesInTheListFailConfirmWithoutChangingState) {
  auto t = tracker();
  auto deps = shipN(*t, 2);
  ASSERT_TRUE(t->Candidate("s", "p", deps[0]));
  client.AckUpTo(100);

  auto stranger = msg();
  stranger->SeqNum = 7;  // below the tracker's first number
  client.held.insert(client.held.begin(), stranger);
  EXPECT_TRUE(t->Confirm().error().Is(ErrSequenceOrdering));
  client.held.front()->SeqNum = 102;  // beyond what the tracker shipped
  EXPECT_TRUE(t->Confirm().error().Is(ErrSequenceOrdering));
  client.held.erase(client.held.begin());
  client.held.push_back(nullptr);
  EXPECT_TRUE(t->Confirm().error().Is(ErrSequenceOrdering));
  client.held.pop_back();

  client.unsentError = base::Error("list unavailable");
  EXPECT_EQ(t->Confirm().error().Text(), "list unavailable");
  client.unsentError.reset();
  EXPECT_EQ(confirm(*t), (Positions{{"s", "p"}}));
}

TEST_F(TrackerTest, GapInTheUnacknowledgedListFailsConfirm) {
  auto t = tracker();
  shipN(*t, 3);
  std::erase_if(client.held, [](const auto& m) { return m->SeqNum == 101; });
  EXPECT_TRUE(t->Confirm().error().Is(ErrSequenceOrdering));
}

TEST_F(TrackerTest, FailedShipCountsNothing) {
  auto t = tracker();
  client.failNext = true;
  auto m = msg();
  EXPECT_TRUE(t->Ship(m, 1s).error().Is(vrxclient::ErrBufferFull));
  auto d = t->Ship(m, 1s);  // the same message again
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->Index(), 1u);
  EXPECT_TRUE(t->Ship(nullptr, 1s).error().Is(ErrInvalidDependency));
}

TEST_F(TrackerTest, Limits) {
  EXPECT_TRUE(NewACKTracker(nullptr, 1, 16).error().Is(ErrTrackerLimitExceeded));
  auto t = tracker(1, 4);
  EXPECT_TRUE(t->Candidate("s", "four"));
  EXPECT_TRUE(t->Candidate("s", "fives").error().Is(ErrTrackerLimitExceeded));
  EXPECT_TRUE(t->Candidate("long-", "p").error().Is(ErrTrackerLimitExceeded));
  EXPECT_EQ(confirm(*t), (Positions{{"s", "four"}}));
  // A stream is never forgotten, so a second one stays refused.
  EXPECT_TRUE(t->Candidate("t", "p").error().Is(ErrTrackerLimitExceeded));
  EXPECT_TRUE(t->Candidate("s", "p"));
}

TEST_F(TrackerTest, DependenciesMustBeOwnAndShipped) {
  auto t = tracker();
  FakeClient otherClient;
  auto other = std::move(*NewACKTracker(&otherClient, 8, 16));
  auto mine = shipN(*t, 1)[0];
  auto theirs = *other->Ship(msg(), 1s);
  auto second = *other->Ship(msg(), 1s);

  EXPECT_TRUE(t->Candidate("s", "p", theirs).error().Is(ErrInvalidDependency));
  EXPECT_TRUE(t->Candidate("s", "p", ACKDependency()).error().Is(ErrInvalidDependency));
  EXPECT_TRUE(t->Candidate("s", "p", second).error().Is(ErrInvalidDependency));
  const ACKDependency both[] = {mine, theirs};
  EXPECT_TRUE(t->Candidate("s", "p", both).error().Is(ErrInvalidDependency));
  EXPECT_EQ(confirm(*t), Positions{});  // the failed calls made no stream

  EXPECT_EQ(*ACKDependency().Include(second), second);
  EXPECT_EQ(*theirs.Include(second), second);
  EXPECT_EQ(*second.Include(theirs), second);
  EXPECT_EQ(*theirs.Include(theirs), theirs);
  EXPECT_TRUE(mine.Include(theirs).error().Is(ErrInvalidDependency));
  EXPECT_TRUE(mine.Include(ACKDependency()).error().Is(ErrInvalidDependency));
}

TEST_F(TrackerTest, ShipWithReceiptNeedsAClientThatGivesReceipts) {
  auto t = tracker();
  auto r = t->ShipWithReceipt(msg(), 1s);
  EXPECT_TRUE(r.error().Is(vrxclient::ErrReceiptUnavailable));
  EXPECT_TRUE(client.held.empty());
}

TEST(IngestionClient, TestSinkNumbersWhatItShips) {
  vrxclient::ClientOptions opts;
  opts.TestSinkMode = true;
  auto c = utils::NewClient(base::Context(), opts);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  auto t = std::move(*NewACKTracker(c->get(), 1, 16));
  for (uint64_t i = 1; i <= 3; ++i) {
    auto m = msg();
    auto d = t->Ship(m, 0s);
    ASSERT_TRUE(d.has_value()) << d.error().Text();
    EXPECT_EQ(m->SeqNum, i);
    ASSERT_TRUE(t->Candidate("s", std::to_string(i), *d));
  }
  auto confirmed = t->Confirm();
  ASSERT_TRUE(confirmed.has_value());
  EXPECT_EQ(*confirmed, (Positions{{"s", "3"}}));
  EXPECT_TRUE(t->ShipWithReceipt(msg(), 0s).error().Is(vrxclient::ErrReceiptUnavailable));
}

TEST(Wait, EndsWithTheContext) {
  base::CancelSource cancel;
  cancel.Cancel();
  EXPECT_FALSE(Wait(cancel.GetContext(), 1h));
  EXPECT_TRUE(Wait(base::Context(), 1ms));

  base::CancelSource live;
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    live.Cancel();
  });
  EXPECT_FALSE(Wait(live.GetContext(), 1h));
  canceller.join();
}

}  // namespace
}  // namespace acktrack
