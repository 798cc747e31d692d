/*
 * Runs a real StdinAdapter against a scripted byte source, a fake client and a clock that stands
 * still. Most tests feed chunks, end the input with Finish or Fail, wait for the stopped signal,
 * and then compare what reached the client with what the adapter reported. The close test instead
 * calls Close while the input is still open. The fake client's refusals and limits are set through
 * the harness constructor, because the adapter is already reading when that returns.
 */
#include "adapters/local/stdin/stdin_adapter.h"

#include <gtest/gtest.h>

#include "adapters/local/fed_source.h"
#include "support/fake_client.h"
#include "support/utils/close_vrx.h"

namespace vrx_stdin {
namespace {

using namespace std::chrono_literals;
using fakes::FakeClient;
using fakes::FakeView;
using testing_support::FedSource;

// Members are destroyed in reverse order, so the adapter goes before the lists, the mutex, the
// fake client and the clock that its reader and callbacks use. Keep anything the adapter touches
// above it. The callbacks capture `this`, so a Harness must stay where it was built.
struct Harness {
  base::FakeClock clock;
  base::Context ctx{clock};
  FakeClient fake;  // outlives the adapter, which holds it as its sink
  FakeClient* client = &fake;
  // Borrowed: the adapter owns the source, so this is valid only while the adapter lives.
  FedSource* input = nullptr;
  std::vector<std::string> warnings, errors, debug;
  std::mutex mu;
  std::unique_ptr<StdinAdapter> adapter;
  std::shared_ptr<base::Signal> stopped;

  // `setUp` runs before the adapter exists, so no call can reach the fake with its settings half
  // made.
  explicit Harness(uint64_t writeTimeoutSec = 0, std::function<void(FakeClient&)> setUp = nullptr) {
    StdinConfig conf;
    conf.WriteTimeoutSec = writeTimeoutSec;
    conf.ClientOptions.OnWarning = [this](const std::string& w) { add(warnings, w); };
    conf.ClientOptions.OnError = [this](const base::Error& e) { add(errors, e.Text()); };
    conf.ClientOptions.DebugLog = [this](const std::string& d) { add(debug, d); };
    if (setUp) setUp(fake);
    auto in = std::make_unique<FedSource>();
    input = in.get();
    adapter = std::make_unique<StdinAdapter>(ctx, std::move(conf), std::make_unique<FakeView>(fake),
                                             std::move(in));
    stopped = adapter->Start();
  }
  // Locked because callbacks may come from the reader's thread. Tests look at the lists after the
  // stopped signal or after Close has returned.
  void add(std::vector<std::string>& to, const std::string& s) {
    std::lock_guard<std::mutex> lock(mu);
    to.push_back(s);
  }
};

TEST(StdinAdapter, ShipsEveryLineUntilTheEnd) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> want;
  };
  // Line ends need not fall on chunk edges. The byte case gives explicit lengths because its NUL
  // would otherwise end the string after one byte: four bytes go in, three come out without the
  // line feed.
  const std::vector<Case> cases = {
      {"empty lines are skipped", {"a\n\nb\n"}, {"a", "b"}},
      {"carriage return kept, last line shipped at the end", {"a\r\nb"}, {"a\r", "b"}},
      {"empty input", {}, {}},
      {"a line across reads", {"par", "tial", "\nnext\n"}, {"partial", "next"}},
      {"bytes unchanged", {std::string("\xff\0\xfe\n", 4)}, {std::string("\xff\0\xfe", 3)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    for (const auto& chunk : c.chunks) h.input->Feed(chunk);
    h.input->Finish();
    ASSERT_TRUE(h.stopped->WaitFor(10s));
    EXPECT_EQ(h.client->Texts(), c.want);
    EXPECT_TRUE(h.errors.empty());
  }
}

TEST(StdinAdapter, RecordsCarryTheClocksTimeAndTheWriteTimeout) {
  // A timeout too long for the clock waits as long as the clock can count, never less.
  const base::Duration longest = base::SatMul(base::Duration(1s), INT64_MAX);
  // Zero selects the default of 600 s. UINT64_MAX seconds do not fit the clock's signed count, so
  // the saturated value is expected; a plain conversion would wrap to a negative wait.
  for (auto [configured, want] :
       {std::pair<uint64_t, base::Duration>{0, 600s}, {5, 5s}, {UINT64_MAX, longest}}) {
    Harness h(configured);
    h.input->Feed("x\n");
    h.input->Finish();
    ASSERT_TRUE(h.stopped->WaitFor(10s));
    auto shipped = h.client->ShippedRecords();
    ASSERT_EQ(shipped.size(), 1u);
    EXPECT_EQ(shipped[0].Timeout, want);
    // The fake clock was never advanced, so it still shows the time at which the record was
    // stamped and the comparison can be exact.
    const auto nowMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(h.clock.Now().time_since_epoch())
            .count();
    EXPECT_EQ(shipped[0].Msg->TimestampMs, static_cast<uint64_t>(nowMs));
    EXPECT_TRUE(shipped[0].Msg->JsonPayload.empty());
  }
}

TEST(StdinAdapter, AFullWindowWarnsThenWaitsAnHour) {
  // The fake refuses whatever comes with the default 600 s and takes the rest. Each line therefore
  // fails once and passes on its second try: two lines, four attempts, two warnings.
  Harness h(0, [](FakeClient& c) {
    c.Outcome = [](const fakes::Message&, base::Duration t) -> std::optional<base::Error> {
      if (t == 600s) return base::Error(vrxclient::ErrBufferFull);
      return std::nullopt;
    };
  });
  h.input->Feed("one\ntwo\n");
  h.input->Finish();
  ASSERT_TRUE(h.stopped->WaitFor(10s));
  EXPECT_EQ(h.client->Texts(), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(h.warnings,
            (std::vector<std::string>{"stream falling behind", "stream falling behind"}));
  auto attempts = h.client->Attempts();
  ASSERT_EQ(attempts.size(), 4u);
  EXPECT_EQ(attempts[1].Timeout, std::chrono::hours(1));
  EXPECT_EQ(attempts[1].Msg, attempts[0].Msg);  // the same record again
}

TEST(StdinAdapter, TheLinesOfOneReadAreAdmittedTogether) {
  // Room for two: those two are admitted at once, the third waits alone with the write timeout,
  // and the fourth, which finds no room either, waits after it.
  Harness h(0, [](FakeClient& c) { c.Room = 2; });
  h.input->Feed("a\nb\n\nc\nd\n");
  h.input->Finish();
  ASSERT_TRUE(h.stopped->WaitFor(10s));
  auto attempts = h.client->Attempts();
  ASSERT_EQ(attempts.size(), 4u);
  std::vector<std::string> texts;
  for (const auto& a : attempts) {
    texts.push_back(a.Msg->TextPayload);
    EXPECT_EQ(a.Msg->TimestampMs, attempts[0].Msg->TimestampMs);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_TRUE(attempts[0].AtOnce && attempts[1].AtOnce);
  EXPECT_FALSE(attempts[2].AtOnce || attempts[3].AtOnce);
  EXPECT_EQ(attempts[2].Timeout, 600s);
  EXPECT_EQ(attempts[3].Timeout, 600s);
  EXPECT_TRUE(h.errors.empty());
}

TEST(StdinAdapter, AClosedClientTakesNothingAndIsNoError) {
  // The client reports itself closed when asked for room, so no attempt may follow, and OnError
  // stays silent.
  Harness h(0, [](FakeClient& c) { c.AvailableErr = base::Error(vrxclient::ErrClientClosed); });
  h.input->Feed("a\nb\n");
  h.input->Finish();
  ASSERT_TRUE(h.stopped->WaitFor(10s));
  EXPECT_TRUE(h.client->Attempts().empty());
  EXPECT_TRUE(h.errors.empty());
}

TEST(StdinAdapter, FailedShipsAreReportedAndReadingGoesOn) {
  Harness h(0, [](FakeClient& c) {
    // "bad" is a real error and is reported with its call as prefix; "late" meets a closed client
    // and is passed over in silence. "good" comes last, so it arrives only if neither failure
    // stopped the reader.
    c.Outcome = [](const fakes::Message& m, base::Duration) -> std::optional<base::Error> {
      if (m->TextPayload == "bad") return base::Error("socket on fire");
      if (m->TextPayload == "late") return base::Error(vrxclient::ErrClientClosed);
      return std::nullopt;
    };
  });
  h.input->Feed("bad\nlate\ngood\n");
  h.input->Finish();
  ASSERT_TRUE(h.stopped->WaitFor(10s));
  EXPECT_EQ(h.client->Texts(), std::vector<std::string>{"good"});
  EXPECT_EQ(h.errors, std::vector<std::string>{"Ship(): socket on fire"});
}

TEST(StdinAdapter, AReadErrorEndsTheAdapter) {
  Harness h;
  h.input->Feed("kept\n");
  h.input->Fail(base::Error("input/output error", base::ErrorKind::kIO));
  ASSERT_TRUE(h.stopped->WaitFor(10s));
  EXPECT_EQ(h.client->Texts(), std::vector<std::string>{"kept"});
  EXPECT_EQ(h.errors, std::vector<std::string>{"os.Stdin.Read(): input/output error"});
}

TEST(StdinAdapter, CloseDrainsClosesAndReportsWhatStayedUnacknowledged) {
  static constexpr base::ErrorId kSlow{"drain too slow"};
  for (bool drainFails : {false, true}) {
    Harness h(0, [&](FakeClient& c) {
      // Two messages stay unacknowledged in both rounds, so Close has an error to return even when
      // the drain succeeds. A failed drain must not keep the client from being closed: the
      // expected calls are the same.
      c.LeftAtClose = std::vector<uint64_t>{8, 9};
      if (drainFails) c.DrainErr = base::Error(kSlow);
    });
    base::Expected<void> closed = h.adapter->Close();  // the reader still waits for input
    EXPECT_EQ(h.client->Calls(), (std::vector<std::string>{"drain 60", "close"}));
    EXPECT_EQ(h.debug, std::vector<std::string>{"closing"});
    ASSERT_FALSE(closed);
    if (drainFails) {
      EXPECT_TRUE(closed.error().Is(kSlow));  // the drain error wins
    } else {
      ASSERT_NE(closed.error().As<utils::UnackedMessagesError>(), nullptr);
    }
    EXPECT_EQ(h.warnings.size(), 1u);
    h.adapter.reset();  // ends the waiting read and joins the reader
    EXPECT_TRUE(h.stopped->IsClosed());
  }
}

}  // namespace
}  // namespace vrx_stdin
