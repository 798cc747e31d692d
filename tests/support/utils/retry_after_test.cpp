// Retry-After: seconds, the three HTTP date forms, and values that would overflow.
#include <gtest/gtest.h>

#include "base/timefmt.h"
#include "support/utils/retry_after.h"

namespace utils {
namespace {

TEST(ParseRetryAfter, SecondsAndDates) {
  const base::SysTime now = *base::ParseRFC3339("2026-01-01T00:00:00Z");
  using std::chrono::seconds;
  const std::pair<std::string_view, base::Duration> cases[] = {
      {"120", seconds(120)},
      {" 7 ", seconds(7)},
      {"", seconds(0)},
      {"-5", seconds(0)},
      {"soon", seconds(0)},
      {"9223372036", seconds(9223372036)},
      {"9223372037", base::kMaxDuration},
      {"Thu, 01 Jan 2026 00:01:00 GMT", seconds(60)},
      {"Thursday, 01-Jan-26 00:00:30 GMT", seconds(30)},
      {"Thu Jan  1 00:00:10 2026", seconds(10)},
      {"Wed, 31 Dec 2025 23:00:00 GMT", seconds(0)},          // in the past
      {"Fri, 01 Jan 9999 00:00:00 GMT", base::kMaxDuration},  // beyond what nanoseconds hold
      {"Thu, 01 Jan 2026 00:01:00 UTC", seconds(0)},
      {"Sun, 29 Feb 2026 00:00:00 GMT", seconds(0)},  // not a day of that year
      {"Mon, 31 Nov 2026 00:00:00 GMT", seconds(0)},
      {"Tue, 29 Feb 2028 00:00:00 GMT", seconds(789 * 86400)},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseRetryAfter(text, now), want) << text;
  // Part of a second already passed is not waited for again.
  EXPECT_EQ(ParseRetryAfter("Thu, 01 Jan 2026 00:01:00 GMT", now + std::chrono::milliseconds(250)),
            std::chrono::milliseconds(59750));
}

}  // namespace
}  // namespace utils
