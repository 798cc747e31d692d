/*
 * Checks the conversion between durations and text in both directions, the refusal of malformed or
 * oversized text, and the saturating constructors from unsigned counts. The tables concentrate on
 * the ends of the signed 64-bit nanosecond range, where a careless negation or multiplication
 * would overflow.
 */
#include "base/durations.h"

#include <gtest/gtest.h>

#include <limits>

namespace base {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(FormatDuration, MatchesThePrintedForm) {
  // From a second up, smaller units are printed even when zero, as in 1h0m0s; below a second a
  // single unit is used. The smallest value ends in 808 where the largest ends in 807, so it
  // cannot be formatted by negating it first.
  const struct {
    Duration d;
    const char* text;
  } cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(1100), "1.1\xC2\xB5s"},
      {microseconds(2200), "2.2ms"},
      {milliseconds(500), "500ms"},
      {milliseconds(1500), "1.5s"},
      {milliseconds(3300), "3.3s"},
      {seconds(150), "2m30s"},
      {minutes(1), "1m0s"},
      {hours(1), "1h0m0s"},
      {minutes(4) + milliseconds(5001), "4m5.001s"},
      {hours(5) + minutes(6) + milliseconds(7001), "5h6m7.001s"},
      {minutes(8) + nanoseconds(1), "8m0.000000001s"},
      {-milliseconds(1500), "-1.5s"},
      {nanoseconds(kMax), "2562047h47m16.854775807s"},
      {nanoseconds(kMin), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.text) << c.d.count();
}

TEST(ParseDuration, ReadsEveryUnitAndFraction) {
  // Units may come in any order, and both the micro sign (C2 B5) and the Greek mu (CE BC) are
  // accepted. The long run of threes comes to a hair under 20 minutes and must give exactly 20,
  // not a nanosecond less.
  const struct {
    const char* text;
    Duration d;
  } cases[] = {
      {"0", nanoseconds(0)},
      {"-0", nanoseconds(0)},
      {"5s", seconds(5)},
      {"+5s", seconds(5)},
      {"-5s", -seconds(5)},
      {"5.6s", milliseconds(5600)},
      {"5.s", seconds(5)},
      {".5s", milliseconds(500)},
      {"1.0040s", milliseconds(1004)},
      {"10ns", nanoseconds(10)},
      {"11us", microseconds(11)},
      {"12\xC2\xB5s", microseconds(12)},
      {"12\xCE\xBCs", microseconds(12)},
      {"13ms", milliseconds(13)},
      {"15m", minutes(15)},
      {"16h", hours(16)},
      {"300ms", milliseconds(300)},
      {"1h30m", minutes(90)},
      {"-1.5h", -minutes(90)},
      {"10.5s4m", minutes(4) + milliseconds(10500)},
      {"1h2m3s4ms5us6ns",
       hours(1) + minutes(2) + seconds(3) + milliseconds(4) + microseconds(5) + nanoseconds(6)},
      {"0.3333333333333333333h", minutes(20)},
      {"0.830103483285477580700h", minutes(49) + nanoseconds(48372539827)},
      {"9223372036854775807ns", nanoseconds(kMax)},
      {"9223372036854775.807us", nanoseconds(kMax)},
      {"-9223372036854775808ns", nanoseconds(kMin)},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Text();
    EXPECT_EQ(got->count(), c.d.count()) << c.text;
  }
}

TEST(ParseDuration, RefusesMalformedAndOversizedText) {
  // Only zero may go without a unit. 9223372036854775808ns is one above the maximum and valid only
  // with a minus sign, and 3000000h is beyond the limit of about 2562047h. Bytes that are not
  // valid text appear escaped in the message.
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"3", "time: missing unit in duration \"3\""},
      {"-", "time: invalid duration \"-\""},
      {"s", "time: invalid duration \"s\""},
      {".", "time: invalid duration \".\""},
      {".s", "time: invalid duration \".s\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"1.5 s", "time: unknown unit \" s\" in duration \"1.5 s\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"9223372036854775.808us", "time: invalid duration \"9223372036854775.808us\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
      {"\x85\x85", "time: invalid duration \"\\x85\\x85\""},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().Text(), c.error);
    // Callers can tell bad text by its kind, without comparing messages.
    EXPECT_TRUE(got.error().Is(ErrorKind::kInvalid));
  }
}

TEST(ParseDuration, ReadsBackWhatFormatWrites) {
  // The values lie on both sides of unit changes: 999 stays in nanoseconds, 1001 becomes 1.001
  // microseconds, and 3'600'000'000'001 becomes 1h0m0.000000001s, whose last digit must survive.
  for (int64_t n : {int64_t{1}, int64_t{999}, int64_t{1001}, int64_t{1'234'567},
                    int64_t{59'999'999'999}, int64_t{3'600'000'000'001}, kMax, kMin}) {
    auto got = ParseDuration(FormatDuration(nanoseconds(n)));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->count(), n);
  }
}

TEST(Seconds, SaturatesInsteadOfWrapping) {
  EXPECT_EQ(Seconds(600), seconds(600));
  // The largest unsigned count exceeds the range even before it is scaled to nanoseconds; wrapping
  // could give a short or negative duration.
  EXPECT_EQ(Seconds(std::numeric_limits<uint64_t>::max()), kMaxDuration);
  EXPECT_EQ(Milliseconds(std::numeric_limits<uint64_t>::max()), kMaxDuration);
  EXPECT_EQ(Milliseconds(1500), milliseconds(1500));
}

}  // namespace
}  // namespace base
