/*
 * Checks how closing a client turns records left unacknowledged into one warning and a typed
 * error, and how a drain beforehand adds its own failure. A local client stands in for the real
 * one: a test sets what is left over and which errors occur, and the helpers meet these through
 * Close and Drain. The client logs its calls, so the order of drain and close can be compared.
 * Joined errors keep the order in which they arose and can still be found by id or type.
 */
#include "support/utils/close_vrx.h"

#include "base/clock.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace utils {
namespace {

struct Msg {
  uint64_t SeqNum = 0;
};

struct FakeResult {
  std::vector<std::shared_ptr<const Msg>> Unacked;
  base::Expected<void> Err;
};

struct FakeClient {
  std::vector<uint64_t> left;
  // An unset error means that the call succeeds.
  std::optional<base::Error> closeErr;
  std::optional<base::Error> drainErr;
  std::vector<std::string> calls;

  FakeResult Close() {
    calls.push_back("close");
    FakeResult r;
    for (uint64_t s : left) r.Unacked.push_back(std::make_shared<Msg>(Msg{s}));
    if (closeErr) r.Err = *closeErr;
    return r;
  }
  base::Expected<void> Drain(base::Duration d) {
    // The duration is cut to whole seconds, so a budget of one minute is logged as "drain 60".
    calls.push_back("drain " +
                    std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()));
    if (drainErr) return *drainErr;
    return {};
  }
};

struct Options {
  std::function<void(const std::string&)> OnWarning;
};

inline constexpr base::ErrorId kCloseFailed{"close failed"};
inline constexpr base::ErrorId kDrainFailed{"drain failed"};

TEST(CloseVRX, NothingLeftPassesTheCloseErrorThrough) {
  for (bool failing : {false, true}) {
    FakeClient c;
    if (failing) c.closeErr = base::Error(kCloseFailed);
    int warnings = 0;
    Options opts{[&](const std::string&) { ++warnings; }};
    auto r = CloseVRX(c, opts);
    EXPECT_TRUE(r.Unacked.empty());
    EXPECT_EQ(warnings, 0);
    // Err converts to true on success, hence the negation.
    ASSERT_EQ(!r.Err, failing);
    if (failing) {
      EXPECT_EQ(r.Err.error().Text(), "close failed");
    }
  }
}

TEST(CloseVRX, UnacknowledgedRecordsAreWarnedAndReturned) {
  FakeClient c;
  c.left = {41, 42, 43};
  std::vector<std::string> warnings;
  Options opts{[&](const std::string& w) { warnings.push_back(w); }};
  auto r = CloseVRX(c, opts);
  // The warning and the error share this text. The range gives the first and last sequence left,
  // here 41 and 43.
  const std::string text =
      "adapter shutdown: 3 unacknowledged messages (sequences 41..43); delivery uncertain";
  ASSERT_EQ(warnings, std::vector<std::string>{text});
  ASSERT_EQ(r.Unacked.size(), 3u);
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(r.Err.error().Text(), text);
  const auto* u = r.Err.error().As<UnackedMessagesError>();
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->Count, 3);
  EXPECT_EQ(u->FirstSeq, 41u);
  EXPECT_EQ(u->LastSeq, 43u);
}

TEST(CloseVRX, CloseErrorComesBeforeTheUnackedReport) {
  FakeClient c;
  c.left = {7};
  c.closeErr = base::Error(kCloseFailed);
  auto r = CloseVRX(c, Options{});  // no warning callback: nothing to call
  ASSERT_FALSE(r.Err);
  EXPECT_TRUE(r.Err.error().Is(kCloseFailed));
  // Joining must not hide the typed report behind the close error.
  ASSERT_NE(r.Err.error().As<UnackedMessagesError>(), nullptr);
  EXPECT_EQ(r.Err.error().Text(),
            "close failed\nadapter shutdown: 1 unacknowledged messages (sequences 7..7); "
            "delivery uncertain");
}

TEST(DrainCloseVRX, ClosesAfterAFailedDrainAndReportsBoth) {
  FakeClient c;
  c.left = {5, 6};
  c.drainErr = base::Error(kDrainFailed);
  auto r = DrainCloseVRX(c, Options{});
  // A failed drain must not skip the close, which is what hands back the leftover records.
  EXPECT_EQ(c.calls, (std::vector<std::string>{"drain 60", "close"}));
  ASSERT_FALSE(r.Err);
  EXPECT_TRUE(r.Err.error().Is(kDrainFailed));
  ASSERT_NE(r.Err.error().As<UnackedMessagesError>(), nullptr);
  // rfind from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(r.Err.error().Text().rfind("drain failed\n", 0), 0u) << r.Err.error().Text();
}

TEST(DrainCloseVRX, CleanShutdownHasNoError) {
  FakeClient c;
  auto r = DrainCloseVRX(c, Options{});
  EXPECT_TRUE(r.Err);
}

}  // namespace
}  // namespace utils
