#include "host/conf_update_client/conf_update.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "lib/halvora/fake_platform.h"
#include "lib/halvora/scoped_env.h"

namespace confupdateclient {
namespace {

using halvora::testing::FakePlatform;
using halvora::testing::Reply;
using halvora::testing::Request;
using std::chrono::seconds;

constexpr const char* kOID = "7e41e07b-c44c-43a3-b78d-41f34204789d";
constexpr const char* kGUID = "conf-1";

std::string record(std::string_view data, std::string_view etag) {
  return fmt::format(R"({{"data":{},"sys_mtd":{{"etag":"{}"}},"usr_mtd":{{}}}})", data, etag);
}

class RecordingLogger final : public halvora::HVLogger {
 public:
  void Debug(std::string_view) override {}
  void Error(std::string_view m) override { add("error: " + std::string(m)); }
  void Fatal(std::string_view) override {}
  void Info(std::string_view m) override { add("info: " + std::string(m)); }
  void Trace(std::string_view) override {}
  void Warn(std::string_view) override {}
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  void add(std::string s) {
    std::lock_guard lk(mu_);
    lines_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Waits (in real time, boundedly) until cond holds; the watch runs on its own thread.
template <class F>
bool eventually(F cond) {
  for (int i = 0; i < 5000 && !cond(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return cond();
}

class ConfUpdateTest : public ::testing::Test {
 protected:
  ConfUpdateTest() { env_.Set("HV_API_URL", platform_.URL()); }

  // Answers the n-th fetch (from 0) with replies[n], and the last one after that.
  void answer(std::vector<Reply> replies) {
    auto n = std::make_shared<std::atomic<size_t>>(0);
    platform_.On([replies, n](const Request&) {
      const size_t i = (*n)++;
      return replies[std::min(i, replies.size() - 1)];
    });
  }

  halvora::testing::ScopedEnv env_;
  FakePlatform platform_;
  std::shared_ptr<RecordingLogger> logger_ = std::make_shared<RecordingLogger>();
};

TEST_F(ConfUpdateTest, FetchesTheRecordThenPollsWithTheLastTakenEntityTag) {
  answer({FakePlatform::JSON(200, record(R"({"sensor_type":"fake","n":1})", "e1")),
          FakePlatform::JSON(200, record("{}", "e1")),  // unchanged
          FakePlatform::JSON(403, "denied"), FakePlatform::JSON(200, record(R"({"n":2})", "e2")),
          FakePlatform::JSON(200, record("{}", "e2"))});
  auto made = NewConfUpdateClient(kOID, kGUID, logger_);
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_EQ(made->Data.at("sensor_type"), "fake");

  base::FakeClock clock;
  base::CancelSource cancel{base::Context(clock)};
  std::vector<halvora::Dict> seen;
  std::mutex mu;
  std::thread watch([&] {
    auto r = made->Watcher->WatchForChanges(cancel.GetContext(), seconds(60),
                                            [&](const halvora::Dict& d) {
                                              std::lock_guard lk(mu);
                                              seen.push_back(d);
                                            });
    EXPECT_TRUE(r);
  });
  // Ends the watch however the test leaves.
  std::shared_ptr<void> stop(nullptr, [&](void*) {
    cancel.Cancel();
    watch.join();
  });

  // Each poll waits a whole interval: nothing is asked a second early.
  for (size_t fetches = 2; fetches <= 5; ++fetches) {
    ASSERT_TRUE(eventually([&] { return clock.PendingTimers() == 1; }));
    clock.Advance(seconds(59));
    EXPECT_EQ(platform_.Count(), fetches - 1);
    clock.Advance(seconds(1));
    ASSERT_TRUE(eventually([&] { return platform_.Count() == fetches; }));
  }
  ASSERT_TRUE(eventually([&] { return clock.PendingTimers() == 1; }));
  stop.reset();

  const auto reqs = platform_.Requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(FakePlatform::Path(reqs[0]), std::string("/v1/hive-public/external_adapter/") + kOID);
  EXPECT_EQ(reqs[0].Body, "guid=conf-1");
  EXPECT_EQ(reqs[1].Body, "etag=e1&guid=conf-1");
  EXPECT_EQ(reqs[2].Body, "etag=e1&guid=conf-1");  // neither an unchanged record nor a failure
  EXPECT_EQ(reqs[3].Body, "etag=e1&guid=conf-1");  // moves the tag
  EXPECT_EQ(reqs[4].Body, "etag=e2&guid=conf-1");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].at("n"), 2);
  const auto lines = logger_->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("error: error getting public record: api error:"));
  EXPECT_EQ(lines[1], "info: conf update received");
}

TEST_F(ConfUpdateTest, RunsOnceAndStopsAtTheWakeUpAfterClose) {
  answer({FakePlatform::JSON(200, record(R"({"n":1})", "e1"))});
  auto made = NewConfUpdateClient(kOID, kGUID, logger_);
  ASSERT_TRUE(made) << made.error().Text();
  base::FakeClock clock;
  const base::Context ctx(clock);
  std::atomic<bool> returned{false};
  std::thread watch([&] {
    EXPECT_TRUE(made->Watcher->WatchForChanges(ctx, seconds(60), [](const halvora::Dict&) {}));
    returned = true;
  });
  ASSERT_TRUE(eventually([&] { return clock.PendingTimers() == 1; }));
  auto again = made->Watcher->WatchForChanges(ctx, seconds(60), [](const halvora::Dict&) {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "already running");

  EXPECT_TRUE(made->Watcher->Close());
  clock.Advance(seconds(60));
  watch.join();
  EXPECT_TRUE(returned);
  EXPECT_EQ(platform_.Count(), 1u);  // no fetch after Close
}

TEST_F(ConfUpdateTest, AFailedFirstFetchIsReturned) {
  answer({FakePlatform::JSON(404, R"({"error":"RECORD_NOT_FOUND"})")});
  auto made = NewConfUpdateClient(kOID, kGUID, logger_);
  ASSERT_FALSE(made);
  EXPECT_THAT(made.error().Text(), ::testing::HasSubstr("RECORD_NOT_FOUND"));
}

}  // namespace
}  // namespace confupdateclient
