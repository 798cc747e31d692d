#include <gtest/gtest.h>

#include <thread>

#include "lib/vrxclient/backoff.h"
#include "lib/vrxclient/crash_report.h"

namespace vrxclient {
namespace {

using namespace std::chrono_literals;

TEST(CrashReport, CutsLongTextsAtACharacterBoundary) {
  EXPECT_EQ(CrashReport::New("", nullptr), nullptr);
  auto ascii = CrashReport::New(std::string(70000, 'a'), nullptr);
  EXPECT_EQ(ascii->Claim()->size(), 65536u);
  std::string text(65535, 'a');
  text += "\xc3\xa9 and more";  // a two-byte character starting at the last kept byte
  auto cut = CrashReport::New(text, nullptr);
  EXPECT_EQ(cut->Claim()->size(), 65535u);
}

TEST(CrashReport, OneClaimAtATimeAndOneDelivery) {
  int delivered = 0;
  auto r = CrashReport::New("boom", [&] { ++delivered; });
  auto first = r->Claim();
  ASSERT_TRUE(first);
  EXPECT_FALSE(r->Claim());
  EXPECT_EQ(r->Release(false), nullptr);
  ASSERT_TRUE(r->Claim());
  auto cb = r->Release(true);
  ASSERT_TRUE(cb);
  cb();
  EXPECT_FALSE(r->Claim());
  EXPECT_EQ(r->Release(true), nullptr);
  EXPECT_EQ(delivered, 1);
}

TEST(Backoff, DrawsWithinRangeAndResumesAfterCancel) {
  base::FakeClock clock;
  ReconnectBackoff b(4s, 8s);
  std::vector<std::string> logs;
  base::CancelSource cancel{base::Context(clock)};
  const base::Instant start = clock.Steady();
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    cancel.Cancel();
  });
  auto r = b.Wait(cancel.GetContext(), [&](const std::string& s) { logs.push_back(s); });
  t.join();
  EXPECT_FALSE(r);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].rfind("vrx-client retry in ", 0), 0u);

  // The next wait ends at the same instant, drawing nothing and logging nothing.
  base::Context ctx(clock);
  std::thread adv([&] {
    for (int i = 0; i < 40; ++i) {
      std::this_thread::sleep_for(1ms);
      clock.Advance(100ms);
    }
  });
  ASSERT_TRUE(b.Wait(ctx, [&](const std::string& s) { logs.push_back(s); }));
  const base::Duration waited = clock.Steady() - start;
  adv.join();
  EXPECT_EQ(logs.size(), 1u);
  EXPECT_GE(waited, 2s);
  EXPECT_LE(waited, 4s + 100ms);
}

TEST(Backoff, ZeroCurrentDoesNotWait) {
  ReconnectBackoff b(0s, 0s);
  EXPECT_TRUE(b.Wait(base::Context()));
}

}  // namespace
}  // namespace vrxclient
