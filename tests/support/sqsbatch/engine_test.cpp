// The delivery engine against a loopback queue and an ingestion client that holds records
// until the test acknowledges them: what is deleted and when, how failures stop it, and how
// it shuts down. The engine runs on a fake clock that moves five times faster than real time:
// its start-up watch and shutdown budget take a fifth of their length, while a loopback call
// still has a real second before its 5-second budget runs out.
#include "support/sqsbatch/engine.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "fakes.h"

namespace {

using namespace std::chrono_literals;
using fakes::FakeClient;
using sqstest::FakeQueue;

template <class F>
bool eventually(F f, base::Duration limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

class Ticker {
 public:
  explicit Ticker(base::FakeClock& clock)
      : thread_([this, &clock] {
          while (!stop_.load()) {
            clock.Advance(step.load());
            std::this_thread::sleep_for(1ms);
          }
        }) {}
  ~Ticker() {
    stop_.store(true);
    thread_.join();
  }
  // Fake time per real millisecond.
  std::atomic<base::Duration> step{5ms};

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A clock on which every cancel comes too late: the timer runs anyway, when the test says, as
// one that the timer thread had already taken up when the cancel came.
class LateCancelClock final : public base::Clock {
 public:
  explicit LateCancelClock(base::FakeClock& inner) : inner_(inner) {}
  base::SysTime Now() const override { return inner_.Now(); }
  base::Instant Steady() const override { return inner_.Steady(); }
  bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 base::Instant deadline, const std::function<bool()>& pred) const override {
    return inner_.WaitUntil(cv, lock, deadline, pred);
  }
  base::TimerId Schedule(base::Instant at, std::function<void()> fn) override {
    auto shared = std::make_shared<std::function<void()>>(std::move(fn));
    std::lock_guard lock(mu_);
    const base::TimerId id = inner_.Schedule(at, [shared] { (*shared)(); });
    fns_[id] = shared;
    return id;
  }
  bool Cancel(base::TimerId id) override {
    std::lock_guard lock(mu_);
    if (inner_.Cancel(id)) late_.push_back(fns_[id]);
    return false;
  }
  // Runs the timers that were cancelled; returns how many.
  size_t RunLate() {
    std::vector<std::shared_ptr<std::function<void()>>> late;
    {
      std::lock_guard lock(mu_);
      late.swap(late_);
    }
    for (auto& fn : late) (*fn)();
    return late.size();
  }

 private:
  base::FakeClock& inner_;
  std::mutex mu_;
  std::map<base::TimerId, std::shared_ptr<std::function<void()>>> fns_;
  std::vector<std::shared_ptr<std::function<void()>>> late_;
};

// An engine whose batches ship every body as one text record.
struct Rig {
  FakeQueue q;
  base::FakeClock clock;
  Ticker ticker{clock};
  // When set, the engine's own timers run on it.
  std::optional<LateCancelClock> late;
  FakeClient* client = nullptr;
  std::unique_ptr<sqsbatch::Engine> engine;
  std::mutex mu;
  std::vector<std::string> warnings, errors;

  base::Expected<std::shared_ptr<base::Signal>> Start() {
    auto c = std::make_unique<fakes::FakeView>(sqstest::HeldClient(clock));
    client = &c->Client();
    sqsbatch::EngineOptions opts;
    opts.ClientOptions.OnWarning = [this](const std::string& w) {
      std::lock_guard lock(mu);
      warnings.push_back(w);
    };
    opts.ClientOptions.OnError = [this](const base::Error& e) {
      std::lock_guard lock(mu);
      errors.push_back(e.Text());
    };
    base::Clock& engineClock = late ? static_cast<base::Clock&>(*late) : clock;
    engine = std::make_unique<sqsbatch::Engine>(base::Context(engineClock), sqstest::SourceFor(q),
                                                std::move(c), std::move(opts));
    return engine->Start([this](const base::Context& ctx,
                                const sqsbatch::Batch& msgs) -> base::Expected<sqsbatch::Prepared> {
      sqsbatch::Prepared out;
      for (size_t i = 0; i < msgs.size(); ++i) {
        auto m = std::make_shared<vrxclient::protocol::DataMessage>();
        m->TextPayload = msgs[i].Body.value_or("");
        TRY_ASSIGN(auto dep, engine->ShipContext(ctx, m));
        TRY_ASSIGN(out.Dependency, out.Dependency.Include(dep));
        out.ToDelete.push_back(i);
      }
      out.Admitted = !out.ToDelete.empty();
      return out;
    });
  }
  // A failed assertion must not leave the receiver running for ever.
  ~Rig() {
    if (engine) (void)engine->Close();
  }
  std::vector<std::string> Errors() {
    std::lock_guard lock(mu);
    return errors;
  }
};

TEST(Engine, DeletesABatchOnlyOnceItsRecordsAreAcknowledged) {
  Rig rig;
  for (int i = 0; i < 3; ++i) rig.q.Send("m" + std::to_string(i));
  auto stopped = rig.Start();
  ASSERT_TRUE(stopped) << stopped.error().Text();
  ASSERT_TRUE(eventually([&] { return rig.client->Shipped().size() == 3; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(rig.q.Calls("DeleteMessageBatch").empty());
  EXPECT_EQ(rig.q.Remaining(), 3u);

  rig.client->AckAll();
  ASSERT_TRUE(eventually([&] { return rig.q.Remaining() == 0; }));
  auto del = rig.q.Calls("DeleteMessageBatch").at(0).Body.at("Entries").as_array();
  ASSERT_EQ(del.size(), 3u);
  EXPECT_EQ(del[2].at("Id").as_string(), "2");

  auto recv = rig.q.Calls("ReceiveMessage").at(0).Body;
  EXPECT_EQ(recv.at("MaxNumberOfMessages").to_number<int>(), 10);
  EXPECT_EQ(recv.at("VisibilityTimeout").to_number<int>(), 60);
  EXPECT_EQ(recv.at("WaitTimeSeconds").to_number<int>(), 5);
  EXPECT_TRUE(rig.engine->Close());
  EXPECT_TRUE((*stopped)->IsClosed());
  EXPECT_TRUE(rig.Errors().empty());
}

TEST(Engine, HoldsAtMostEightBatchesWhileAcknowledgementsAreWithheld) {
  Rig rig;
  for (int i = 0; i < 100; ++i) rig.q.Send("m" + std::to_string(i));
  ASSERT_TRUE(rig.Start());
  ASSERT_TRUE(eventually([&] { return rig.client->Shipped().size() == 80; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rig.client->Shipped().size(), 80u);
  EXPECT_TRUE(rig.q.Calls("DeleteMessageBatch").empty());

  rig.client->AckAll();
  ASSERT_TRUE(eventually([&] { return rig.client->Shipped().size() == 100; }));
  rig.client->AckAll();
  ASSERT_TRUE(eventually([&] { return rig.q.Remaining() == 0; }));
  EXPECT_TRUE(rig.engine->Close());
}

TEST(Engine, RenewsAWaitingBatchAndDeletesItOnceAcknowledged) {
  Rig rig;
  rig.q.Send("a");
  ASSERT_TRUE(rig.Start());
  ASSERT_TRUE(eventually([&] { return rig.client->Shipped().size() == 1; }));
  rig.ticker.step = 10ms;  // the first renewal is due 16.67 s after receipt
  ASSERT_TRUE(eventually([&] { return rig.q.Calls("ChangeMessageVisibilityBatch").size() == 1; }));
  rig.ticker.step = 5ms;
  auto renewal = rig.q.Calls("ChangeMessageVisibilityBatch")[0].Body;
  EXPECT_EQ(renewal.at("Entries").at(0).at("VisibilityTimeout").to_number<int>(), 60);
  EXPECT_TRUE(rig.q.Calls("DeleteMessageBatch").empty());
  rig.client->AckAll();
  ASSERT_TRUE(eventually([&] { return rig.q.Remaining() == 0; }));
  EXPECT_TRUE(rig.engine->Close());
  EXPECT_TRUE(rig.Errors().empty());
}

TEST(Engine, AFailedDeleteStopsCollectionAndIsReported) {
  Rig rig;
  rig.q.Send("a");
  rig.q.SetHook([](const FakeQueue::Call& c) -> std::optional<std::string> {
    if (c.Op != "DeleteMessageBatch") return std::nullopt;
    return FakeQueue::Reply(
        R"({"Successful":[],"Failed":[{"Id":"0","Code":"InternalError","Message":"x"}]})");
  });
  auto stopped = rig.Start();
  ASSERT_TRUE(stopped);
  rig.client->AckAll();
  ASSERT_TRUE(eventually([&] { return rig.client->Shipped().size() == 1; }));
  rig.client->AckAll();
  ASSERT_TRUE((*stopped)->WaitFor(10s));
  EXPECT_EQ(rig.Errors(),
            std::vector<std::string>{"SQS receive stopped: sqsClient.DeleteMessageBatch: "
                                     "failed to delete some messages"});
  EXPECT_EQ(rig.q.Remaining(), 1u);
  (void)rig.engine->Close();
}

TEST(Engine, AFailedReceiveIsReportedRatherThanTheBatchItCancelled) {
  Rig rig;
  rig.q.Send("a");
  std::atomic<bool> gone{false};
  rig.q.SetHook([&](const FakeQueue::Call& c) -> std::optional<std::string> {
    if (c.Op == "ReceiveMessage" && gone) {
      return FakeQueue::Refusal(400, "AWS.SimpleQueueService.NonExistentQueue", "gone");
    }
    return std::nullopt;
  });
  auto stopped = rig.Start();
  ASSERT_TRUE(stopped);
  ASSERT_TRUE(eventually([&] { return rig.client->Shipped().size() == 1; }));
  gone = true;  // while the batch waits for its acknowledgement
  ASSERT_TRUE((*stopped)->WaitFor(10s));
  rig.ticker.step = 20ms;  // nothing but the drain's 10 s is left to wait for
  ASSERT_EQ(rig.Errors().size(), 1u);
  EXPECT_NE(rig.Errors()[0].find("NonExistentQueue"), std::string::npos) << rig.Errors()[0];
  EXPECT_EQ(rig.Errors()[0].find("context canceled"), std::string::npos);
  EXPECT_EQ(rig.q.Remaining(), 1u);
  EXPECT_TRUE(rig.q.Calls("DeleteMessageBatch").empty());
  (void)rig.engine->Close();
}

TEST(Engine, AReceiveThatFailsAtOnceFailsTheStart) {
  Rig rig;
  rig.q.SetHook([](const FakeQueue::Call&) -> std::optional<std::string> {
    return FakeQueue::Refusal(400, "InvalidAddress", "bad queue");
  });
  auto stopped = rig.Start();
  ASSERT_FALSE(stopped);
  EXPECT_NE(stopped.error().Text().find("InvalidAddress"), std::string::npos);
  EXPECT_EQ(rig.Errors().size(), 1u);
}

TEST(Engine, CloseDeletesWhatTheDrainConfirmsAndNothingElse) {
  Rig rig;
  rig.q.Send("a");
  ASSERT_TRUE(rig.Start());
  ASSERT_TRUE(eventually([&] { return rig.client->Shipped().size() == 1; }));
  std::thread acker([&] {
    std::this_thread::sleep_for(300ms);
    rig.client->AckAll();
  });
  EXPECT_TRUE(rig.engine->Close());
  acker.join();
  EXPECT_EQ(rig.q.Remaining(), 0u);
  EXPECT_TRUE(rig.engine->Close());
}

TEST(Engine, CloseWithRecordsNeverAcknowledgedDeletesNothing) {
  Rig rig;
  rig.q.Send("a");
  rig.q.Send("b");
  ASSERT_TRUE(rig.Start());
  ASSERT_TRUE(eventually([&] { return rig.client->Shipped().size() == 2; }));
  rig.ticker.step = 20ms;  // the shutdown's 10 s budgets in half a second
  auto closed = rig.engine->Close();
  ASSERT_FALSE(closed);
  const std::string text = closed.error().Text();
  EXPECT_NE(text.find("SQS workers did not stop within shutdown budget"), std::string::npos)
      << text;
  EXPECT_NE(text.find("draining: unacknowledged"), std::string::npos) << text;
  EXPECT_NE(text.find("2 unacknowledged messages"), std::string::npos) << text;
  EXPECT_EQ(rig.q.Remaining(), 2u);
  EXPECT_TRUE(rig.q.Calls("DeleteMessageBatch").empty());
  EXPECT_TRUE(rig.Errors().empty());
}

// A confirmation pass that the timer had already taken up when the engine went finds it gone
// and does nothing: it may touch only what it holds itself.
TEST(Engine, APassThatRunsAsTheEngineGoesTouchesNothingOfIt) {
  Rig rig;
  rig.late.emplace(rig.clock);
  rig.q.Send("a");
  ASSERT_TRUE(rig.Start());
  ASSERT_TRUE(eventually([&] { return rig.client->Shipped().size() == 1; }));
  rig.ticker.step = 20ms;
  // The batch waits for its acknowledgement until collection stops, and its end brings the
  // pass forward, cancelling the one armed.
  (void)rig.engine->Close();
  rig.engine.reset();
  EXPECT_GT(rig.late->RunLate(), 0u);
}

}  // namespace
