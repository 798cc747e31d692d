// What a windowed reader's test holds: a fake clock, the recording sink and log, a scripted
// vendor whose n-th request (counted from 1) is answered by pages, and the adapter once the
// test has started it, closed at the end before the vendor goes.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "base/clock.h"
#include "base/timefmt.h"
#include "harness.h"
#include "support/fake_client.h"
#include "support/utils/adapter.h"
#include "vendor_server.h"

namespace pollingtest {

struct PagedVendor {
  base::FakeClock clock{*base::ParseRFC3339("2026-03-10T15:20:00Z")};
  std::shared_ptr<fakes::FakeClient> sink = std::make_shared<fakes::FakeClient>();
  LogLines log;
  std::function<Reply(const Seen&, int n)> pages;
  std::atomic<int> calls{0};
  VendorServer server{clock, [this](const Seen& s) { return pages(s, ++calls); }};
  std::optional<utils::Started> started;

  bool RunUntilCalls(int n) {
    return RunUntil(clock, [&] { return calls >= n; });
  }
  ~PagedVendor() {
    if (started) {
      EXPECT_TRUE(started->Adapter->Close());
    }
  }
};

}  // namespace pollingtest
