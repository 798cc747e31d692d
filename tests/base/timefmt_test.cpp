#include "base/timefmt.h"

#include <gtest/gtest.h>

namespace base {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

SysTime At(int64_t unixSeconds, int64_t nanos = 0) {
  return SysTime(seconds(unixSeconds) + nanoseconds(nanos));
}

TEST(Civil, DaysRoundTripAcrossEras) {
  int64_t year = 0;
  int month = 0, day = 0;
  for (int64_t d = -800'000; d <= 800'000; d += 7) {
    CivilFromDays(d, year, month, day);
    ASSERT_EQ(DaysFromCivil(year, month, day), d);
  }
  CivilFromDays(0, year, month, day);
  EXPECT_EQ(year * 10000 + month * 100 + day, 19700101);
  EXPECT_EQ(DaysFromCivil(2000, 3, 1) - DaysFromCivil(2000, 2, 28), 2);  // leap century
  EXPECT_EQ(DaysFromCivil(1900, 3, 1) - DaysFromCivil(1900, 2, 28), 1);  // not a leap year
}

TEST(FormatRFC3339, WritesUTCWithAndWithoutFraction) {
  EXPECT_EQ(FormatRFC3339(At(1767225600)), "2026-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339(At(1767225600, 500'000'000)), "2026-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339Nano(At(1767225600, 500'000'000)), "2026-01-01T00:00:00.5Z");
  EXPECT_EQ(FormatRFC3339Nano(At(1767225600, 123'456'789)), "2026-01-01T00:00:00.123456789Z");
  EXPECT_EQ(FormatRFC3339Nano(At(0, -1)), "1969-12-31T23:59:59.999999999Z");
  EXPECT_EQ(FormatRFC3339(At(951782400)), "2000-02-29T00:00:00Z");
  EXPECT_EQ(FormatRFC3339(ToCivil(At(1767225600), -(7 * 3600 + 1800)), false),
            "2025-12-31T16:30:00-07:30");
  EXPECT_EQ(FormatRFC3339(ToCivil(At(1767225600), 3600), false), "2026-01-01T01:00:00+01:00");
}

TEST(ParseRFC3339, ReadsOffsetsAndFractions) {
  const struct {
    const char* text;
    SysTime want;
  } cases[] = {
      {"2026-01-02T15:04:05Z", At(1767366245)},
      {"2026-01-02T15:04:05.5Z", At(1767366245, 500'000'000)},
      {"2026-01-02T15:04:05,25Z", At(1767366245, 250'000'000)},
      {"2026-01-02T15:04:05.1234567891Z", At(1767366245, 123'456'789)},
      {"2026-01-02T17:04:05+02:00", At(1767366245)},
      {"2026-01-02T07:34:05-07:30", At(1767366245)},
      {"2024-02-29T00:00:00Z", At(1709164800)},
      {"1969-12-31T23:59:59.999999999Z", At(0, -1)},
  };
  for (const auto& c : cases) {
    auto got = ParseRFC3339(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Text();
    EXPECT_EQ(got->time_since_epoch().count(), c.want.time_since_epoch().count()) << c.text;
  }
  auto civil = ParseRFC3339Civil("0001-01-01T00:00:00Z");  // beyond a SysTime, still readable
  ASSERT_TRUE(civil.has_value());
  EXPECT_EQ(civil->Year, 1);
  EXPECT_FALSE(ParseRFC3339("0001-01-01T00:00:00Z").has_value());
}

TEST(ParseRFC3339, RefusesMalformedStamps) {
  for (const char* text :
       {"", "2026-01-02", "2026-01-02T15:04:05", "2026-01-02 15:04:05Z", "2023-02-29T00:00:00Z",
        "2026-13-01T00:00:00Z", "2026-01-02T24:00:00Z", "2026-01-02T15:60:05Z",
        "2026-01-02T15:04:05.Z", "2026-01-02T15:04:05Zx", "2026-01-02T15:04:05+0200",
        "2026-01-02T15:04:05+02:60", "26-01-02T15:04:05Z", "2026-1-02T15:04:05Z"}) {
    auto got = ParseRFC3339(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_TRUE(got.error().Is(ErrorKind::kInvalid));
  }
}

TEST(VendorForms, SpacedAndBasicOffsetStampsRoundTripAndRefuseOthers) {
  const SysTime t = At(1709647629, 250'000'000);  // 2024-03-05T14:07:09.25Z
  EXPECT_EQ(FormatSpacedUTC(t), "2024-03-05 14:07:09");
  EXPECT_EQ(ParseSpacedUTC("2024-03-05 14:07:09").value(), At(1709647629));
  EXPECT_EQ(FormatRFC3339BasicOffset(t), "2024-03-05T14:07:09+0000");
  EXPECT_EQ(ParseRFC3339BasicOffset("2024-03-05T14:07:09+0000").value(), At(1709647629));
  EXPECT_EQ(ParseRFC3339BasicOffset("2024-03-05T16:37:09.5+0230").value(),
            At(1709647629, 500'000'000));
  EXPECT_EQ(ParseRFC3339BasicOffset("2024-03-05T09:07:09-0500").value(), At(1709647629));
  for (const char* text : {"", "2024-03-05T14:07:09", "2024-03-05 14:07:9", "2024-03-05T14:07:09Z",
                           "2024-03-05 14:07:09Z", "2024-02-30 14:07:09", "x024-03-05 14:07:09"}) {
    EXPECT_FALSE(ParseSpacedUTC(text).has_value()) << text;
  }
  for (const char* text : {"", "2024-03-05T14:07:09Z", "2024-03-05T14:07:09+00:00",
                           "2024-03-05 14:07:09+0000", "2024-03-05T14:07:09+2400", "+0000"}) {
    auto got = ParseRFC3339BasicOffset(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_TRUE(got.error().Is(ErrorKind::kInvalid)) << text;
  }
}

TEST(FormatLogStamp, PadsTheDayWithABlank) {
  CivilTime c;
  c.Year = 2026, c.Month = 1, c.Day = 2, c.Hour = 15, c.Minute = 4, c.Second = 5;
  EXPECT_EQ(FormatLogStamp(c), "Jan  2 15:04:05");
  c.Month = 12, c.Day = 31, c.Hour = 3, c.Minute = 0, c.Second = 9;
  EXPECT_EQ(FormatLogStamp(c), "Dec 31 03:00:09");
}

TEST(Unix, FloorsAndSaturates) {
  EXPECT_EQ(UnixMillis(At(1767225600, 999'999)), 1767225600000);
  EXPECT_EQ(UnixMillis(At(0, -1)), -1);
  EXPECT_EQ(UnixSeconds(At(0, -1)), -1);
  EXPECT_EQ(FromUnixMillis(1500), SysTime(milliseconds(1500)));
  EXPECT_EQ(FromUnixSeconds(INT64_MAX), SysTime::max());
  EXPECT_EQ(FromUnixMillis(INT64_MIN), SysTime::min());
}

}  // namespace
}  // namespace base

namespace base {
namespace {

TEST(ParseRFC1123, ReadsAnyZoneLettersAsUTCAndRefusesOtherForms) {
  for (const char* text : {"Tue, 29 Dec 2026 21:30:05 GMT", "Tue, 29 Dec 2026 21:30:05 MST",
                           "Tue, 29 Dec 2026 21:30:05 UTC"}) {
    auto got = ParseRFC1123(text);
    ASSERT_TRUE(got) << text << ": " << got.error().Text();
    EXPECT_EQ(FormatRFC3339(*got), "2026-12-29T21:30:05Z");
  }
  EXPECT_EQ(FormatRFC3339(*ParseRFC1123("Thu, 29 Feb 2024 00:00:00 CET")), "2024-02-29T00:00:00Z");
  for (const char* text : {"", "Tue, 29 Dec 2026 21:30:05", "Tue, 29 Dec 2026 21:30:05 +0100",
                           "Tue, 29 Dec 2026 21:30:05 G1T", "Tue 29 Dec 2026 21:30:05 GMT",
                           "Xyz, 29 Dec 2026 21:30:05 GMT", "Tue, 29 Foo 2026 21:30:05 GMT",
                           "Thu, 29 Feb 2023 00:00:00 GMT", "Tue, 29 Dec 2026 24:30:05 GMT",
                           "Tue, 9 Dec 2026 21:30:05 GMT", "2026-12-29T21:30:05Z"}) {
    auto got = ParseRFC1123(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_TRUE(got.error().Is(ErrorKind::kInvalid));
  }
}

}  // namespace
}  // namespace base
