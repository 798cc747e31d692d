#include "os/signals.h"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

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

#ifndef _WIN32
// Once prepared, catching needs no descriptor: a collector whose descriptors a flood of
// connections has taken can still be told to stop, rather than stopping.
TEST(StopRequests, CatchingTakesNoDescriptorOncePrepared) {
  ASSERT_TRUE(PrepareStopRequests().has_value());
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> taken;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
  const bool caught = CatchStopRequests().has_value();
  for (int fd : taken) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(caught);
  ASSERT_EQ(std::raise(SIGTERM), 0);
  EXPECT_EQ(WaitForStopRequest(base::Context()), StopRequest::kTerminate);
}
#endif

}  // namespace
}  // namespace os
