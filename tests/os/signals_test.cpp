#include "os/signals.h"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

namespace os {
namespace {

TEST(StopRequests, AreKeptUntilWaitedForAndReturnedOnce) {
  ASSERT_TRUE(CatchStopRequests().has_value());
  ASSERT_TRUE(CatchStopRequests().has_value());
  ASSERT_EQ(std::raise(SIGTERM), 0);  // the process survives: the request is only recorded
  EXPECT_EQ(WaitForStopRequest(base::Context()), StopRequest::kTerminate);
  ASSERT_EQ(std::raise(SIGINT), 0);
  EXPECT_EQ(WaitForStopRequest(base::Context()), StopRequest::kInterrupt);

  base::CancelSource cancel;
  std::thread canceller([&] { cancel.Cancel(); });
  EXPECT_EQ(WaitForStopRequest(cancel.GetContext()), std::nullopt);
  canceller.join();
}

TEST(StopRequests, WakeAWaitingThread) {
  ASSERT_TRUE(CatchStopRequests().has_value());
  std::optional<StopRequest> got;
  std::thread waiter([&] { got = WaitForStopRequest(base::Context()); });
  ASSERT_EQ(std::raise(SIGINT), 0);
  waiter.join();
  EXPECT_EQ(got, StopRequest::kInterrupt);
}

}  // namespace
}  // namespace os
