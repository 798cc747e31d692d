/*
 * Drives RunAdapter and ApplyLogging with the "fake" adapter type and compares what its
 * constructor received, what was printed and which error came back. The constructor leaves its
 * configuration and stop signal in LastSeen(), where the tests read them under its mutex once
 * RunAdapter has returned. Printed lines are captured, so a capture must start before the call
 * whose output is checked.
 */
#include "host/dispatch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_adapters.h"
#include "os/localtime.h"
#include "re_matcher.h"

namespace host {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The cast is unchecked and holds only because "fake" is registered with FakeConfig. The result
// refers into c, so writing through it changes the caller's Configuration.
fake::FakeConfig& fakeOf(Configuration& c) {
  return *static_cast<fake::FakeConfig*>(c.General.Member("fake")->Record());
}

TEST(RunAdapter, PreparesTheClientOptionsAndLeavesTheCallersCopy) {
  Configuration conf;
  fakeOf(conf).ClientOptions.Architecture = "mine";
  fakeOf(conf).ClientOptions.LivenessTimeout = std::chrono::seconds(5);
  fakeOf(conf).ClientOptions.ReconnectTimeout = std::chrono::seconds(7);
  fakeOf(conf).ClientOptions.Identity.InstallationKey = "ik-secret-value";

  ::testing::internal::CaptureStdout();
  auto started = RunAdapter(base::Context(), "fake", true, conf);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(started) << started.error().Text();
  EXPECT_THAT(out, HasSubstr("Configs in use (fake):"));
  EXPECT_THAT(out, HasSubstr("vrx_adapter"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("ik-secret-value")));

  // seen refers into the shared record, so the lock is held to the end of the test.
  std::lock_guard lk(fake::LastSeen().M);
  const vrxclient::ClientOptions& seen = fake::LastSeen().Config->ClientOptions;
  EXPECT_EQ(seen.Architecture, "vrx_adapter");
  EXPECT_EQ(seen.LivenessTimeout, base::Duration::zero());
  EXPECT_EQ(seen.ReconnectTimeout, base::Duration::zero());
  EXPECT_TRUE(seen.DebugLog && seen.OnWarning && seen.OnError);
  EXPECT_TRUE(seen.BufferOptions.OnAck && seen.BufferOptions.OnBackPressure);
  EXPECT_EQ(started->Stopped, fake::LastSeen().Stopped);
  EXPECT_EQ(fakeOf(conf).ClientOptions.Architecture, "mine");
}

TEST(RunAdapter, LogCallbacksGoThroughTheLimiter) {
  Configuration conf;
  ASSERT_TRUE(RunAdapter(base::Context(), "fake", false, conf));
  vrxclient::ClientOptions opts;
  {
    // The options are copied out so that the callbacks below run without the lock.
    std::lock_guard lk(fake::LastSeen().M);
    opts = fake::LastSeen().Config->ClientOptions;
  }
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  opts.OnWarning("stream falling behind");
  opts.OnWarning("stream falling behind");  // a repeat: held back
  opts.OnError(base::Error("Ship(): buffer full"));
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The pattern has to match the whole text, so a second copy of the held-back line would fail
  // here too.
  EXPECT_THAT(out, hosttest::MatchesRE("WRN [A-Z][a-z]{2} [ 0-9]{2} [0-9:]{8}: stream falling "
                                       "behind\n"));
  EXPECT_THAT(err, hosttest::MatchesRE("ERR .*: Ship\\(\\): buffer full\n"));
}

TEST(ApplyLogging, StatisticsLineEveryTenSeconds) {
  base::FakeClock clock;
  const base::SysTime start = clock.Now();
  vrxclient::ClientOptions opts = ApplyLogging({}, clock);
  clock.Advance(std::chrono::seconds(4));
  const base::SysTime acked = clock.Now();
  // Only the acknowledgement is signalled, at 4 s; last_pressure therefore stays at the start time
  // in both lines.
  opts.BufferOptions.OnAck();
  ::testing::internal::CaptureStdout();
  clock.Advance(std::chrono::seconds(6));
  // The clock now stands at 4 + 6 + 10 = 20 s, so lines are due at 10 s and at 20 s.
  clock.Advance(std::chrono::seconds(10));
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string line =
      ": last_ack=" + os::LogStamp(acked) + " last_pressure=" + os::LogStamp(start) + "\n";
  EXPECT_EQ(out, "FLO " + os::LogStamp(start + std::chrono::seconds(10)) + line + "FLO " +
                     os::LogStamp(start + std::chrono::seconds(20)) + line);
}

TEST(RunAdapter, Failures) {
  Configuration conf;
  fakeOf(conf).Fail = true;
  struct Case {
    std::string type;
    std::string err;
    bool printed;
  } cases[] = {
      {"Fake", "unknown adapter_type: Fake\n", false},
      {"fake", "error instantiating client: port in use\n", true},
  };
  // The wrong-case name is refused before the configuration is printed, the failing constructor
  // only after it. In both cases the returned text is also what standard error receives.
  for (const auto& c : cases) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto r = RunAdapter(base::Context(), c.type, true, conf);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.err);
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(out.find("Configs in use") != std::string::npos, c.printed) << out;
  }
}

}  // namespace
}  // namespace host
