/*
 * Checks the JSON text that ValueFormat writes for a single value of each kind of column. Small
 * builders make a SchemaElement, a ValueFormat is made from it, and one of its methods appends the
 * value to a string that is compared whole. Both ways of annotating a type are covered, the
 * logical type and the older converted type.
 */
#include "lib/parquet/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace parquet {
namespace {

SchemaElement leaf(PhysicalType t, LogicalType::Id k = LogicalType::kNone) {
  SchemaElement e;
  e.Type = t;
  e.Logical.Kind = k;
  return e;
}

// Takes the element by value, so it changes a copy and can be wrapped around leaf inside the
// table.
SchemaElement withUnit(SchemaElement e, TimeUnit u, bool utc) {
  e.Logical.Unit = u;
  e.Logical.AdjustedToUTC = utc;
  return e;
}

SchemaElement decimal(PhysicalType t, int scale, int length = 0) {
  SchemaElement e = leaf(t, LogicalType::kDecimal);
  e.Logical.Scale = scale;
  e.TypeLength = length;
  return e;
}

// Sets only the legacy annotation and leaves the logical kind at kNone, so ValueFormat has to go
// by Converted.
SchemaElement converted(PhysicalType t, ConvertedType c, int length = 0) {
  SchemaElement e = leaf(t);
  e.Converted = c;
  e.TypeLength = length;
  return e;
}

TEST(ValueFormat, EachTypeHasItsJSONForm) {
  using W = std::function<void(const ValueFormat&, std::string&)>;
  // Each of these makers holds a value and returns a function that passes it to the matching
  // method. That lets one table mix cases of different physical types.
  const auto i32 = [](int32_t v) -> W {
    return [v](const ValueFormat& f, std::string& o) { f.Int32(v, o); };
  };
  const auto i64 = [](int64_t v) -> W {
    return [v](const ValueFormat& f, std::string& o) { f.Int64(v, o); };
  };
  // The string is captured by value, because the case runs long after the temporary it was made
  // from is gone.
  const auto bin = [](std::string v) -> W {
    return [v](const ValueFormat& f, std::string& o) { f.Bytes(v, o); };
  };
  const auto dbl = [](double v) -> W {
    return [v](const ValueFormat& f, std::string& o) { f.Double(v, o); };
  };
  const auto flt = [](float v) -> W {
    return [v](const ValueFormat& f, std::string& o) { f.Float(v, o); };
  };
  const PhysicalType I32 = PhysicalType::kInt32, I64 = PhysicalType::kInt64,
                     BA = PhysicalType::kByteArray, FL = PhysicalType::kFixedLenByteArray;
  SchemaElement u8 = leaf(I32, LogicalType::kInteger);
  // With the sign off, the bits of -1 have to be read as 4294967295.
  u8.Logical.IsSigned = false;
  SchemaElement uuid = leaf(FL, LogicalType::kUUID);
  uuid.TypeLength = 16;
  SchemaElement half = leaf(FL, LogicalType::kFloat16);
  half.TypeLength = 2;
  // Some cases worked out: bytes FF 85 are big-endian two's complement for -123, which at scale 3
  // is -0.123. A 01 followed by 17 zero bytes is 2^136, too wide for 128-bit arithmetic. Day 11016
  // is 59 days after 2000-01-01, so February 29. 3723004 ms is 1 h, 2 min, 3 s and 4 ms. NaN and
  // the infinities come out as strings because JSON has no numbers for them.
  struct Case {
    const char* what;
    SchemaElement e;
    W write;
    const char* want;
  } cases[] = {
      {"int64 stays exact", leaf(I64), i64(INT64_MIN), "-9223372036854775808"},
      {"unsigned int32", u8, i32(-1), "4294967295"},
      {"legacy unsigned int64", converted(I64, ConvertedType::kUint64), i64(-1),
       "18446744073709551615"},
      {"decimal int32", decimal(I32, 2), i32(-5), "-0.05"},
      {"decimal int64 scale 0", decimal(I64, 0), i64(42), "42"},
      {"decimal bytes negative", decimal(BA, 3), bin("\xff\x85"), "-0.123"},
      {"decimal bytes beyond 128 bits", decimal(BA, 1),
       bin(std::string("\x01", 1) + std::string(17, '\0')),
       "8711228593176024664662389950253266213273.6"},
      {"legacy decimal",
       [] {
         // The scale of a legacy decimal sits on the element itself and not in Logical. Bytes 01
         // 00 are 256, and scale 1 makes that 25.6.
         SchemaElement e = converted(FL, ConvertedType::kDecimal, 2);
         e.Scale = 1;
         return e;
       }(),
       bin(std::string("\x01\x00", 2)), "25.6"},
      {"date before 1970", leaf(I32, LogicalType::kDate), i32(-1), "\"1969-12-31\""},
      {"date in a leap year", leaf(I32, LogicalType::kDate), i32(11016), "\"2000-02-29\""},
      {"timestamp micros UTC before 1970",
       withUnit(leaf(I64, LogicalType::kTimestamp), TimeUnit::kMicros, true), i64(-1),
       "\"1969-12-31T23:59:59.999999Z\""},
      {"timestamp nanos local",
       withUnit(leaf(I64, LogicalType::kTimestamp), TimeUnit::kNanos, false),
       i64(1700000000123000000), "\"2023-11-14T22:13:20.123\""},
      {"legacy timestamp millis", converted(I64, ConvertedType::kTimestampMillis), i64(0),
       "\"1970-01-01T00:00:00Z\""},
      {"time millis", converted(I32, ConvertedType::kTimeMillis), i32(3723004), "\"01:02:03.004\""},
      {"time nanos", withUnit(leaf(I64, LogicalType::kTime), TimeUnit::kNanos, true), i64(1),
       "\"00:00:00.000000001\""},
      {"string escapes and keeps HTML", leaf(BA, LogicalType::kString), bin("a\"\\\n\x01<&>"),
       "\"a\\\"\\\\\\n\\u0001<&>\""},
      {"invalid UTF-8 replaced", leaf(BA, LogicalType::kString),
       bin("a\xff"
           "b\xc3\xa9"),
       "\"a\xEF\xBF\xBD"
       "b\xc3\xa9\""},
      {"binary as Base64", leaf(BA), bin(std::string("\0\xff", 2)), "\"AP8=\""},
      {"UUID", uuid,
       bin(std::string("\x01\x23\x45\x67\x89\xab\xcd\xef\x01\x23\x45\x67\x89\xab\xcd\xef", 16)),
       "\"01234567-89ab-cdef-0123-456789abcdef\""},
      {"float16", half, bin(std::string("\x00\x3c", 2)), "1"},
      {"float16 NaN", half, bin(std::string("\x01\x7e", 2)), "\"NaN\""},
      {"interval", converted(FL, ConvertedType::kInterval, 12),
       bin(std::string("\x01\0\0\0\x02\0\0\0\x03\0\0\0", 12)),
       R"({"days":2,"milliseconds":3,"months":1})"},
      {"double shortest form", leaf(PhysicalType::kDouble), dbl(0.1), "0.1"},
      {"float shortest form", leaf(PhysicalType::kFloat), flt(1.1f), "1.1"},
      {"infinity", leaf(PhysicalType::kDouble), dbl(-INFINITY), "\"-Infinity\""},
      {"unknown logical type is null", leaf(I32, LogicalType::kUnknown), i32(7), "null"},
  };
  for (const Case& c : cases) {
    std::string out;
    // out is new for each case because the methods append to it.
    c.write(ValueFormat(c.e), out);
    EXPECT_EQ(out, c.want) << c.what;
  }
}

TEST(ValueFormat, Int96IsANanosecondInstant) {
  // 2024-01-01 (Julian day 2460311) at 20:34:56.123456 as nanoseconds of the day.
  const int64_t nanos = ((20 * 3600 + 34 * 60 + 56) * 1000000000LL) + 123456000;
  char p[12];
  // The layout is eight bytes of nanoseconds, then four of day number, both lowest byte first.
  // Shifting gives that order on a host of either byte order.
  for (int i = 0; i < 8; ++i) p[i] = static_cast<char>(nanos >> (8 * i));
  const uint32_t day = 2460311;
  for (int i = 0; i < 4; ++i) p[8 + i] = static_cast<char>(day >> (8 * i));
  std::string out;
  ValueFormat(leaf(PhysicalType::kInt96)).Int96(p, out);
  // Julian day 2440588 is 1970-01-01, so 2460311 is 19723 days later, 2024-01-01. The three
  // trailing zeros of the nanoseconds are not written.
  EXPECT_EQ(out, "\"2024-01-01T20:34:56.123456Z\"");
}

}  // namespace
}  // namespace parquet
