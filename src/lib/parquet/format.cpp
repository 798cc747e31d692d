/*
 * Writes single decoded values as JSON text appended to the caller's string. The constructor reads
 * a column's annotations once and settles the form, scale, unit and UTC flag. The integer and byte
 * methods then switch on that form and hand the value to the append helpers, while booleans,
 * floats and Int96 are written without looking at it. A form that does not suit the method called
 * falls through to the plain number or, for bytes, to Base64. Timestamps are split into a date and
 * a clock, and both decimal paths end in appendScaled.
 */
#include "lib/parquet/format.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"

namespace parquet {
namespace {

template <class T>
void appendNumber(std::string& out, T v) {
  // A 64-bit integer takes at most 20 characters and the shortest form of a double at most 24, so
  // 32 are enough. For floating point, to_chars gives the fewest digits that read back to the same
  // value, and it ignores the locale, so the point is never a comma.
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// JSON has no NaN or infinities; they are written as strings so that the value is not lost.
template <class T>
void appendFloat(std::string& out, T v) {
  if (std::isnan(v)) {
    out += "\"NaN\"";
  } else if (std::isinf(v)) {
    out += v > 0 ? "\"Infinity\"" : "\"-Infinity\"";
  } else {
    appendNumber(out, v);
  }
}

// Writes at least width digits, with zeros in front: 7 with width 2 gives 07. A longer number is
// not cut, so a year such as 12345 keeps its five digits. Callers strip the sign first, because v
// is unsigned.
void appendPadded(std::string& out, uint64_t v, int width) {
  char buf[24];
  int n = 0;
  // The body runs once even for 0, which must give one digit. Digits come out lowest first and are
  // written back in reverse below.
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (int i = n; i < width; ++i) out += '0';
  while (n > 0) out += buf[--n];
}

// Days since 1970-01-01 as a proleptic Gregorian date (Hinnant's algorithm).
void appendDate(std::string& out, int64_t days) {
  // Moves day 0 to 1 March of year 0, so that a leap day falls at the end of the counted year. For
  // 1970-01-01, days becomes 719468, era 4, doe 135080, yoe 369 and doy 306; mp is then 10, which
  // gives day 1 of month 1 in year 1969 + 1.
  days += 719468;
  // Division truncates towards zero, so negative days are shifted first to get the floor; doe then
  // stays within 0 to 146096.
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February were counted as the end of the year before.
  if (m <= 2) ++y;
  if (y < 0) {
    out += '-';
    y = -y;
  }
  appendPadded(out, static_cast<uint64_t>(y), 4);
  out += '-';
  appendPadded(out, static_cast<uint64_t>(m), 2);
  out += '-';
  appendPadded(out, static_cast<uint64_t>(d), 2);
}

int64_t unitsPerSecond(TimeUnit u) {
  return u == TimeUnit::kMillis ? 1000 : u == TimeUnit::kMicros ? 1000000 : 1000000000;
}
int unitDigits(TimeUnit u) { return u == TimeUnit::kMillis ? 3 : u == TimeUnit::kMicros ? 6 : 9; }

// hh:mm:ss and a fraction without trailing zeros (none when it is zero).
void appendClock(std::string& out, int64_t secondsOfDay, int64_t fraction, int digits) {
  appendPadded(out, static_cast<uint64_t>(secondsOfDay / 3600), 2);
  out += ':';
  appendPadded(out, static_cast<uint64_t>(secondsOfDay / 60 % 60), 2);
  out += ':';
  appendPadded(out, static_cast<uint64_t>(secondsOfDay % 60), 2);
  if (fraction == 0) return;
  // Ends because fraction is not zero here. Digits shrinks along with it, so zeros after the point
  // survive: 50 of 3 digits becomes 5 of 2 and is written as .05.
  while (fraction % 10 == 0) {
    fraction /= 10;
    --digits;
  }
  out += '.';
  appendPadded(out, static_cast<uint64_t>(fraction), digits);
}

// A count of units since the epoch, floored so that instants before 1970 read correctly.
void appendTimestamp(std::string& out, int64_t v, TimeUnit unit, bool utc) {
  const int64_t per = unitsPerSecond(unit);
  // Both the remainder here and the one for the day can be negative, and each is corrected by
  // borrowing one from the larger unit. With -1 in milliseconds, secs 0 and frac -1 become -1 and
  // 999, then days -1 and sod 86399, giving 1969-12-31T23:59:59.999.
  int64_t secs = v / per, frac = v % per;
  if (frac < 0) {
    frac += per;
    --secs;
  }
  int64_t days = secs / 86400, sod = secs % 86400;
  if (sod < 0) {
    sod += 86400;
    --days;
  }
  out += '"';
  appendDate(out, days);
  out += 'T';
  appendClock(out, sod, frac, unitDigits(unit));
  if (utc) out += 'Z';
  out += '"';
}

// Decimal text of an unscaled value given as a magnitude in decimal digits, with the point
// placed `scale` digits from the right.
void appendScaled(std::string& out, bool negative, std::string_view digits, int32_t scale) {
  if (negative) out += '-';
  // A negative scale multiplies: 7 with scale -2 gives 700. Zero gets no more zeros, since JSON
  // allows no number such as 000. The scale is widened before it is negated so that the smallest
  // int32 does not overflow.
  if (scale <= 0) {
    out += digits;
    if (digits != "0") out.append(static_cast<size_t>(-static_cast<int64_t>(scale)), '0');
    return;
  }
  const auto s = static_cast<size_t>(scale);
  // JSON needs a digit before the point, so 5 with scale 3 gives 0.005, whereas 12345 with scale 2
  // gives 123.45.
  if (digits.size() <= s) {
    out += "0.";
    out.append(s - digits.size(), '0');
    out += digits;
  } else {
    out.append(digits.substr(0, digits.size() - s));
    out += '.';
    out.append(digits.substr(digits.size() - s));
  }
}

void appendDecimal(std::string& out, int64_t v, int32_t scale) {
  const bool neg = v < 0;
  // Negating in unsigned arithmetic is defined for the smallest int64 too, whose magnitude, 2^63,
  // does not fit in int64_t.
  const uint64_t mag = neg ? ~static_cast<uint64_t>(v) + 1 : static_cast<uint64_t>(v);
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, mag);
  appendScaled(out, neg, std::string_view(buf, r.ptr - buf), scale);
}

// Big-endian two's complement of any length; long values are divided down in base 10^9.
void appendDecimalBytes(std::string& out, std::string_view b, int32_t scale) {
  if (b.empty()) {
    out += '0';
    return;
  }
  const bool neg = static_cast<uint8_t>(b[0]) & 0x80;
  std::vector<uint32_t> words;  // magnitude, most significant first, 32 bits each
  words.reserve(b.size() / 4 + 1);
  std::vector<uint8_t> mag(b.begin(), b.end());
  // The bytes FF 85 invert to 00 7A and become 00 7B, that is 123, so scale 2 gives -1.23. The
  // result is read as unsigned, which lets the most negative value, such as a lone 80, come out as
  // 128.
  if (neg) {  // negate: invert and add one
    for (auto& x : mag) x = static_cast<uint8_t>(~x);
    for (size_t i = mag.size(); i-- > 0;) {
      if (++mag[i] != 0) break;
    }
  }
  // The odd bytes go into the first word, so that the rest divides evenly into groups of four.
  size_t lead = mag.size() % 4;
  size_t i = 0;
  if (lead != 0) {
    uint32_t w = 0;
    for (; i < lead; ++i) w = (w << 8) | mag[i];
    words.push_back(w);
  }
  for (; i < mag.size(); i += 4) {
    words.push_back((uint32_t{mag[i]} << 24) | (uint32_t{mag[i + 1]} << 16) |
                    (uint32_t{mag[i + 2]} << 8) | mag[i + 3]);
  }
  std::string digits;
  // Each pass divides the whole number by 10^9 and takes the remainder as nine digits, lowest
  // first. The remainder carried along is below 10^9, so cur fits in 64 bits and its quotient in
  // 32. The last group may leave zeros at the end of digits, which are leading zeros once
  // reversed, and they are dropped below.
  for (;;) {
    size_t first = 0;
    while (first < words.size() && words[first] == 0) ++first;
    if (first == words.size()) break;
    uint64_t rem = 0;
    for (size_t k = first; k < words.size(); ++k) {
      const uint64_t cur = (rem << 32) | words[k];
      words[k] = static_cast<uint32_t>(cur / 1000000000);
      rem = cur % 1000000000;
    }
    for (int k = 0; k < 9; ++k) {
      digits += static_cast<char>('0' + rem % 10);
      rem /= 10;
    }
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  if (digits.empty()) digits = "0";
  std::string fwd(digits.rbegin(), digits.rend());
  appendScaled(out, neg && fwd != "0", fwd, scale);
}

// Widens an IEEE half; each of its values fits a float exactly. Exponent 0 holds zero and the
// subnormals, which lack the implicit leading bit added in the normal case. For 0x3C00, exp is 15
// and man 0, so 1024 * 2^-10 gives 1.
float halfToFloat(uint16_t h) {
  const uint32_t sign = uint32_t{h & 0x8000u} << 16;
  const int exp = (h >> 10) & 0x1F;
  const uint32_t man = h & 0x3FF;
  float f;
  if (exp == 0) {
    f = std::ldexp(static_cast<float>(man), -24);
  } else if (exp == 31) {
    f = man == 0 ? INFINITY : NAN;
  } else {
    f = std::ldexp(static_cast<float>(man | 0x400), exp - 25);
  }
  return sign ? -f : f;
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

// A logical type, when present, decides alone: its cases return, and the converted type is looked
// at only for kNone. Binary columns start as Base64 and others as plain, so an annotation that
// does not fit the physical type leaves a form that can still show the value.
ValueFormat::ValueFormat(const SchemaElement& leaf) {
  const LogicalType& lt = leaf.Logical;
  const PhysicalType pt = leaf.Type.value_or(PhysicalType::kInt32);
  const bool binary = pt == PhysicalType::kByteArray || pt == PhysicalType::kFixedLenByteArray;
  if (binary) form_ = Form::kBase64;
  switch (lt.Kind) {
    case LogicalType::kString:
    case LogicalType::kEnum:
    case LogicalType::kJSON:
      if (binary) form_ = Form::kString;
      return;
    case LogicalType::kDecimal:
      form_ = Form::kDecimal;
      scale_ = lt.Scale;
      return;
    case LogicalType::kDate:
      form_ = Form::kDate;
      return;
    case LogicalType::kTime:
      form_ = Form::kTime;
      unit_ = lt.Unit;
      return;
    case LogicalType::kTimestamp:
      form_ = Form::kTimestamp;
      unit_ = lt.Unit;
      utc_ = lt.AdjustedToUTC;
      return;
    case LogicalType::kInteger:
      if (!lt.IsSigned) form_ = Form::kUnsigned;
      return;
    case LogicalType::kUnknown:
      form_ = Form::kNull;
      return;
    case LogicalType::kUUID:
      // Bytes reads a fixed number of bytes for this form, so it is chosen only if the column
      // declares that width. Float16 and the interval below are held to the same rule.
      if (pt == PhysicalType::kFixedLenByteArray && leaf.TypeLength == 16) form_ = Form::kUUID;
      return;
    case LogicalType::kFloat16:
      if (pt == PhysicalType::kFixedLenByteArray && leaf.TypeLength == 2) form_ = Form::kFloat16;
      return;
    case LogicalType::kBSON:
    case LogicalType::kMap:
    case LogicalType::kList:
    case LogicalType::kOther:
      return;
    case LogicalType::kNone:
      break;
  }
  switch (leaf.Converted) {
    case ConvertedType::kUTF8:
    case ConvertedType::kEnum:
    case ConvertedType::kJSON:
      if (binary) form_ = Form::kString;
      break;
    case ConvertedType::kDecimal:
      form_ = Form::kDecimal;
      scale_ = leaf.Scale;
      break;
    case ConvertedType::kDate:
      form_ = Form::kDate;
      break;
    case ConvertedType::kTimeMillis:
      form_ = Form::kTime;
      unit_ = TimeUnit::kMillis;
      break;
    case ConvertedType::kTimeMicros:
      form_ = Form::kTime;
      unit_ = TimeUnit::kMicros;
      break;
    case ConvertedType::kTimestampMillis:
      form_ = Form::kTimestamp;
      unit_ = TimeUnit::kMillis;
      // The legacy timestamp types are defined as UTC and have no flag to say otherwise.
      utc_ = true;
      break;
    case ConvertedType::kTimestampMicros:
      form_ = Form::kTimestamp;
      unit_ = TimeUnit::kMicros;
      utc_ = true;
      break;
    case ConvertedType::kUint8:
    case ConvertedType::kUint16:
    case ConvertedType::kUint32:
    case ConvertedType::kUint64:
      form_ = Form::kUnsigned;
      break;
    case ConvertedType::kInterval:
      if (pt == PhysicalType::kFixedLenByteArray && leaf.TypeLength == 12) form_ = Form::kInterval;
      break;
    default:
      break;
  }
}

void ValueFormat::Bool(bool v, std::string& out) const { out += v ? "true" : "false"; }

void ValueFormat::Int32(int32_t v, std::string& out) const {
  switch (form_) {
    case Form::kUnsigned:
      // The column stores the bits of an unsigned number in a signed type: -1 stands for
      // 4294967295.
      appendNumber(out, static_cast<uint32_t>(v));
      return;
    case Form::kDecimal:
      appendDecimal(out, v, scale_);
      return;
    case Form::kDate:
      out += '"';
      appendDate(out, v);
      out += '"';
      return;
    case Form::kTime:
      // A 32-bit time is in milliseconds: 3723004 gives 01:02:03.004. Another unit or a negative
      // count, which appendClock cannot show, is written as the bare number.
      if (unit_ == TimeUnit::kMillis && v >= 0) {
        out += '"';
        appendClock(out, v / 1000, v % 1000, 3);
        out += '"';
        return;
      }
      break;
    case Form::kNull:
      out += "null";
      return;
    default:
      break;
  }
  appendNumber(out, v);
}

void ValueFormat::Int64(int64_t v, std::string& out) const {
  switch (form_) {
    case Form::kUnsigned:
      appendNumber(out, static_cast<uint64_t>(v));
      return;
    case Form::kDecimal:
      appendDecimal(out, v, scale_);
      return;
    case Form::kTimestamp:
      appendTimestamp(out, v, unit_, utc_);
      return;
    case Form::kTime:
      if (v >= 0) {
        const int64_t per = unitsPerSecond(unit_);
        out += '"';
        appendClock(out, v / per, v % per, unitDigits(unit_));
        out += '"';
        return;
      }
      break;
    case Form::kNull:
      out += "null";
      return;
    default:
      break;
  }
  appendNumber(out, v);
}

// Nanoseconds of the day, then the Julian day number, both little-endian: a UTC instant.
void ValueFormat::Int96(const char* p, std::string& out) const {
  const auto nanos = static_cast<int64_t>(base::ReadLE64(p));
  const auto julian = static_cast<int64_t>(base::ReadLE32(p + 8));
  // Day 2440588 of the Julian count is 1970-01-01, the zero that appendDate expects. Widening the
  // number first lets earlier days go negative.
  const int64_t days = julian - 2440588;
  int64_t secs = nanos / 1000000000, frac = nanos % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  out += '"';
  // Nanoseconds beyond one day carry into the date: 90000 seconds give 01:00:00 on the next day.
  int64_t d = days + secs / 86400, sod = secs % 86400;
  if (sod < 0) {
    sod += 86400;
    --d;
  }
  appendDate(out, d);
  out += 'T';
  appendClock(out, sod, frac, 9);
  out += "Z\"";
}

// Stays a float down to to_chars, so 0.1f is written as 0.1 and not with the extra digits it would
// show as a double.
void ValueFormat::Float(float v, std::string& out) const { appendFloat(out, v); }
void ValueFormat::Double(double v, std::string& out) const { appendFloat(out, v); }

void ValueFormat::Bytes(std::string_view v, std::string& out) const {
  switch (form_) {
    case Form::kString:
      base::AppendQuoted(out, v, base::Quoting::kJSONMinimal);
      return;
    case Form::kDecimal:
      // Past 64 bytes no decimal type exists; keep the bytes rather than spend quadratic time.
      if (v.size() <= 64) {
        appendDecimalBytes(out, v, scale_);
        return;
      }
      break;
    case Form::kUUID:
      out += '"';
      for (size_t i = 0; i < 16; ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give the usual 8-4-4-4-12 grouping. All 16 bytes of
        // v are read.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kHex[static_cast<uint8_t>(v[i]) >> 4];
        out += kHex[static_cast<uint8_t>(v[i]) & 15];
      }
      out += '"';
      return;
    case Form::kFloat16:
      appendFloat(out, halfToFloat(base::ReadLE16(v.data())));
      return;
    case Form::kInterval:
      // The stored order is months, days, milliseconds, four bytes each, which is why the offsets
      // run 4, 8, 0 under these keys.
      out += "{\"days\":";
      appendNumber(out, base::ReadLE32(v.data() + 4));
      out += ",\"milliseconds\":";
      appendNumber(out, base::ReadLE32(v.data() + 8));
      out += ",\"months\":";
      appendNumber(out, base::ReadLE32(v.data()));
      out += '}';
      return;
    case Form::kNull:
      out += "null";
      return;
    default:
      break;
  }
  out += '"';
  out += base::Base64Encode(v);
  out += '"';
}

}  // namespace parquet
