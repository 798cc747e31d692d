/*
 * Runs the service handler on a configuration with two adapters and checks the reported states,
 * the closing order, the exit code and the error file. The fixture's runner.Start creates
 * TestAdapters, which enter their names in the shared Record when closed. Where the handler has to
 * block, it runs on a second thread: the test waits for kRunning, causes the stop and joins before
 * it reads the results.
 */
#include "host/service/service_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "host/service/service_mode.h"
#include "os/files.h"
#include "os/path.h"

namespace host {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The service manager as the handler sees it: the states reported, and a Stop the test sends.
class FakeSession : public os::ServiceSession {
 public:
  void Report(os::ServiceState s) override {
    std::lock_guard lock(mu);
    states.push_back(s);
    cv.notify_all();
  }
  void OnControl(std::function<void(os::ServiceControl)> cb) override {
    std::lock_guard lock(mu);
    control = std::move(cb);
  }
  // Compares the latest state only and has no time limit, so wait just for a state the handler
  // stays in. One that has already been followed by another would block the test for good.
  void WaitFor(os::ServiceState s) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return !states.empty() && states.back() == s; });
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<os::ServiceState> states;
  std::function<void(os::ServiceControl)> control;
};

// Shared by the test and its adapters, which hold a reference, so it must outlive them. stopped
// has one signal per successful start, in starting order.
struct Record {
  std::mutex mu;
  std::vector<std::string> closed;
  std::vector<std::shared_ptr<base::Signal>> stopped;
};

class TestAdapter : public utils::VRXClient {
 public:
  TestAdapter(Record& r, std::string name, std::shared_ptr<base::Signal> s)
      : r_(r), name_(std::move(name)), stopped_(std::move(s)) {}
  base::Expected<void> Close() override {
    {
      // The name is entered before the signal closes, so whoever wakes on the signal finds it. The
      // lock ends first, so that thread doesn't meet a held mutex.
      std::lock_guard lock(r_.mu);
      r_.closed.push_back(name_);
    }
    // The signal may be closed already, as when a test ends an adapter through record.stopped, so
    // a second Close must do no harm.
    stopped_->Close();
    return {};
  }

 private:
  Record& r_;
  std::string name_;
  std::shared_ptr<base::Signal> stopped_;
};

class ServiceHandler : public ::testing::Test {
 protected:
  void SetUp() override {
    // CTest runs each test in a process of its own, at the same time as the others: the folder
    // is the test's own.
    dir = os::Join({::testing::TempDir(),
                    std::string("service-") +
                        ::testing::UnitTest::GetInstance()->current_test_info()->name()});
    ASSERT_TRUE(os::MkdirAll(dir).has_value());
    conf = os::Join({dir, "conf.yaml"});
    // Two YAML documents, hence two adapters, started as "a0" and "a1".
    ASSERT_TRUE(os::WriteFile(conf, "fake:\n  port: 1\n---\nfake:\n  port: 2\n").has_value());
    runner.ErrorFile = os::Join({dir, "hv_adapter.log"});
    runner.Start = [this](std::string_view, Configuration) -> base::Expected<utils::Started> {
      std::lock_guard lock(record.mu);
      // The number of earlier successful starts serves as the index: with failAt = 1 the first
      // adapter starts and the second is refused.
      const size_t n = record.stopped.size();
      if (n == failAt) return base::Error("no such host");
      auto s = base::Signal::Make();
      record.stopped.push_back(s);
      return utils::Started{std::make_unique<TestAdapter>(record, "a" + std::to_string(n), s), s};
    };
  }
  std::string dir, conf;
  ServiceRunner runner;
  Record record;
  // Beyond the two adapters configured, so no start fails unless a test lowers it.
  size_t failAt = 99;
};

using S = os::ServiceState;

TEST_F(ServiceHandler, StopClosesEveryAdapterBeforeReportingStopped) {
  FakeSession session;
  // A value the handler isn't expected to return, so a result that was never assigned shows up.
  uint32_t code = 99;
  std::thread service([&] { code = RunServiceAdapters(session, {"fake", conf}, runner); });
  session.WaitFor(S::kRunning);
  session.control({os::ServiceControl::kStop, 1});
  service.join();
  EXPECT_EQ(code, 0u);
  // kStopPending is the handler's last report; kStopped does not come from it.
  EXPECT_THAT(session.states, ElementsAre(S::kStartPending, S::kRunning, S::kStopPending));
  EXPECT_THAT(record.closed, ElementsAre("a0", "a1"));
}

TEST_F(ServiceHandler, AStopWhileTheAdaptersStartIsHonouredOnceTheyRun) {
  FakeSession session;
  // A copy of the fixture's function; calling runner.Start from inside its replacement would
  // recurse without end.
  auto start = runner.Start;
  runner.Start = [&](std::string_view type, Configuration conf) {
    // Works only if the handler registers its callback before it starts adapters, since calling an
    // empty std::function throws. It runs once per adapter, so two stops arrive, yet kStopPending
    // is expected once.
    session.control({os::ServiceControl::kStop, 1});
    return start(type, std::move(conf));
  };
  EXPECT_EQ(RunServiceAdapters(session, {"fake", conf}, runner), 0u);
  EXPECT_THAT(session.states, ElementsAre(S::kStartPending, S::kRunning, S::kStopPending));
  EXPECT_THAT(record.closed, ElementsAre("a0", "a1"));
}

TEST_F(ServiceHandler, OneAdapterStoppingStopsTheOthersToo) {
  FakeSession session;
  uint32_t code = 99;
  std::thread service([&] { code = RunServiceAdapters(session, {"fake", conf}, runner); });
  session.WaitFor(S::kRunning);
  record.stopped[1]->Close();  // the second ends by itself
  service.join();
  EXPECT_EQ(code, 0u);
  EXPECT_THAT(record.closed, ElementsAre("a0", "a1"));
}

TEST_F(ServiceHandler, AFailedStartClosesWhatRunsAndLeavesTheErrorFile) {
  failAt = 1;
  FakeSession session;
  EXPECT_EQ(RunServiceAdapters(session, {"fake", conf}, runner), 1u);
  EXPECT_THAT(record.closed, ElementsAre("a0"));
  EXPECT_EQ(os::ReadFile(runner.ErrorFile).value_or(""), "runAdapter(): no such host\n");
}

TEST_F(ServiceHandler, AMissingConfigurationFileLeavesItsErrorInTheFile) {
  FakeSession session;
  EXPECT_EQ(RunServiceAdapters(session, {"fake", os::Join({dir, "none.yaml"})}, runner), 1u);
  EXPECT_THAT(os::ReadFile(runner.ErrorFile).value_or(""), StartsWith("parseConfigs(): "));
  // The configuration is read before anything starts, so kRunning is never reported.
  EXPECT_THAT(session.states, ElementsAre(S::kStartPending));
  EXPECT_TRUE(record.closed.empty());
}

TEST_F(ServiceHandler, ActionsAreCheckedBeforeAnythingRuns) {
  auto r = ServiceMode("-status", {}, runner);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "usage: [-install:svcName | -remove:svcName | -run:svcName | debug]");
  r = ServiceMode("-run:collector", {}, runner);  // from a console, not the service manager
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "unknown action: -run");
  // The console runner reports a handler that failed rather than a success.
  r = ServiceMode("-debug", {"fake", os::Join({dir, "none.yaml"})}, runner);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), HasSubstr("exit code 1"));
}

}  // namespace
}  // namespace host
