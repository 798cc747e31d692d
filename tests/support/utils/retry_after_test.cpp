// Retry-After: seconds, the three HTTP date forms, values that would overflow, and the rules by
// which vendors differ (signed numbers, a largest count, a cap).
#include <gtest/gtest.h>

#include <climits>
#include <optional>

#include "base/timefmt.h"
#include "support/utils/retry_after.h"

namespace utils {
namespace {

using namespace std::chrono_literals;
using std::chrono::seconds;

TEST(ParseRetryAfter, DigitsAndTheThreeDateForms) {
  const base::SysTime now = *base::ParseRFC3339("1994-11-06T08:39:37Z");
  const std::pair<std::string_view, std::optional<base::Duration>> cases[] = {
      {"120", 120s},
      {"  7 ", 7s},
      {"0", 0s},
      {"9223372036", seconds(9223372036)},
      {"9223372037", base::kMaxDuration},
      {"99999999999999999999999", base::kMaxDuration},
      {"Sun, 06 Nov 1994 08:49:37 GMT", 10min},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 10min},
      {"Sun Nov  6 08:49:37 1994", 10min},
      {"Sun, 06 Nov 1994 08:29:37 GMT", 0s},                  // already past
      {"Fri, 01 Jan 9999 00:00:00 GMT", base::kMaxDuration},  // beyond what nanoseconds hold
      {"Tue, 29 Feb 2028 00:00:00 GMT", seconds(1051284023)},
      {"-5", std::nullopt},
      {"+5", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
      {"", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 PST", std::nullopt},
      {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},  // not a day of that month
      {"Tue, 29 Feb 2026 00:00:00 GMT", std::nullopt},  // nor of that year
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseRetryAfter(text, now), want) << text;
  // Part of a second already passed is not waited for again.
  EXPECT_EQ(ParseRetryAfter("Sun, 06 Nov 1994 08:40:37 GMT", now + 250ms), 59750ms);
}

TEST(ParseRetryAfter, RulesForSignedNumbersLimitsAndCaps) {
  const base::SysTime now = *base::ParseRFC3339("1994-11-06T08:39:37Z");
  const RetryAfterRules signedNumbers{.Signed = true};
  const RetryAfterRules capped{.Signed = true, .Cap = 15min};
  const RetryAfterRules thirtyTwoBit{.Signed = true, .MaxSeconds = INT32_MAX, .Saturate = false};
  const RetryAfterRules upToAnHour{.MaxSeconds = 3600};
  const RetryAfterRules fractions{.Signed = true, .Fractions = true};
  const RetryAfterRules secondsOnly{.Signed = true, .Dates = false};
  struct Case {
    const RetryAfterRules& rules;
    std::string_view text;
    std::optional<base::Duration> want;
  } cases[] = {
      {signedNumbers, "+5", 5s},
      {signedNumbers, "-5", 0s},  // a negative number asks for no wait
      {signedNumbers, "-99999999999999999999999", 0s},
      {signedNumbers, "+", std::nullopt},
      {signedNumbers, "+-5", std::nullopt},
      {signedNumbers, "99999999999999999999999", base::kMaxDuration},
      {capped, "120", 120s},
      {capped, "3600", 15min},
      {capped, "Sun, 06 Nov 1994 09:39:37 GMT", 15min},  // a date is capped too
      {thirtyTwoBit, "2147483647", seconds(2147483647)},
      {thirtyTwoBit, "2147483648", std::nullopt},
      {thirtyTwoBit, "Fri, 31 Dec 9999 23:59:59 GMT", base::kMaxDuration},
      {upToAnHour, "3601", 1h},
      {fractions, "1.5", 1500ms},
      {fractions, "0.000000001", 1ns},
      {fractions, "-3.5", 0s},
      {fractions, "1.", std::nullopt},
      {fractions, "1.5s", std::nullopt},
      {signedNumbers, "1.5", std::nullopt},  // only where the rules allow it
      {secondsOnly, " 20 ", 20s},
      {secondsOnly, "Sun, 06 Nov 1994 09:39:37 GMT", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseRetryAfter(c.text, now, c.rules), c.want) << c.text;
}

}  // namespace
}  // namespace utils
