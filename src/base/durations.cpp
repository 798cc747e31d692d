/*
 * Converts durations to and from text such as "1h2m3.5s", and turns unsigned counts of seconds or
 * milliseconds into durations. Formatting fills a buffer from its end, smallest unit first, while
 * parsing reads number and unit pairs from the left and adds them up. Both work on an unsigned
 * magnitude in nanoseconds and treat the sign apart, so that the most negative duration can be
 * written and read back.
 */
#include "base/durations.h"

#include <limits>

#include "base/strings.h"

namespace base {
namespace {

// Writes the fraction v / 10^prec into the tail of buf (ending at w) without trailing zeros,
// and without the point when the fraction is zero. Returns the new start and v / 10^prec.
size_t formatFraction(char* buf, size_t w, uint64_t& v, int prec) {
  // Digits come out lowest first, so zeros are skipped until the first other digit. With v = 1500
  // and prec = 3, two zeros are dropped, ".5" is written and v is left as 1 for formatInt.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

size_t formatInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

constexpr uint64_t kNs = 1, kUs = 1000 * kNs, kMs = 1000 * kUs, kSec = 1000 * kMs;
constexpr uint64_t kMin = 60 * kSec, kHour = 60 * kMin;
// 2^63, the magnitude of the most negative duration and one more than the largest positive one.
constexpr uint64_t kLimit = uint64_t{1} << 63;

Error invalid(std::string_view orig) {
  return Error("time: invalid duration " + Quote(orig), ErrorKind::kInvalid);
}

bool unitOf(std::string_view u, uint64_t& unit) {
  if (u == "ns")
    unit = kNs;
  else if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs")
    unit = kUs;
  else if (u == "ms")
    unit = kMs;
  else if (u == "s")
    unit = kSec;
  else if (u == "m")
    unit = kMin;
  else if (u == "h")
    unit = kHour;
  else
    return false;
  return true;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string FormatDuration(Duration d) {
  // Large enough for the longest result, "-2562047h47m16.854775808s", which has 25 characters.
  char buf[32];
  size_t w = sizeof buf;
  const int64_t n = d.count();
  // Negating through unsigned arithmetic keeps the most negative value exact.
  uint64_t u = n < 0 ? uint64_t{0} - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  // Below one second the unit is chosen so that the whole part is not zero: 1500 ns becomes 1.5
  // microseconds rather than 0.0000015s.
  if (u < kSec) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < kUs) {
      buf[--w] = 'n';
    } else if (u < kMs) {
      prec = 3;
      // The buffer fills backwards, so the second byte of the two-byte sign goes in first.
      buf[--w] = '\xB5';
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = formatFraction(buf, w, u, prec);
    w = formatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = formatFraction(buf, w, u, 9);
    // formatFraction has reduced u to whole seconds. For 3600 s this writes "0s", then "0m", then
    // "1h", giving "1h0m0s": smaller units stay even when zero.
    w = formatInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = formatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = formatInt(buf, w, u);
      }
    }
  }
  if (n < 0) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

Expected<Duration> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero, with or without a sign, is the one number accepted without a unit.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid(orig);
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid(orig);
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // Checked before multiplying, so that v * 10 plus a digit cannot wrap.
      if (v > kLimit / 10) return invalid(orig);
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid(orig);
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    bool post = false;
    uint64_t frac = 0;
    double scale = 1;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      for (i = 0; i < s.size() && isDigit(s[i]); ++i) {
        // Digits beyond what 63 bits hold are read but no longer change the value.
        if (overflow) continue;
        if (frac > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t next = frac * 10 + static_cast<uint64_t>(s[i] - '0');
        if (next > kLimit) {
          overflow = true;
          continue;
        }
        frac = next;
        scale *= 10;
      }
      post = i > 0;
      s.remove_prefix(i);
    }
    // Digits on one side of the point are enough: "1.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return invalid(orig);
    // A unit runs up to the next digit or point, which splits "1h30m" into two pairs.
    for (i = 0; i < s.size() && s[i] != '.' && !isDigit(s[i]); ++i) {
    }
    if (i == 0) return Error("time: missing unit in duration " + Quote(orig), ErrorKind::kInvalid);
    const std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = 0;
    if (!unitOf(u, unit)) {
      return Error("time: unknown unit " + Quote(u) + " in duration " + Quote(orig),
                   ErrorKind::kInvalid);
    }
    if (v > kLimit / unit) return invalid(orig);
    v *= unit;
    if (frac > 0) {
      // For "1.5h", frac is 5 and scale 10, which adds 1.8e12 ns, or half an hour. The cast drops
      // anything below a nanosecond, so "0.5ns" gives 0.
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid(orig);
    }
    total += v;
    if (total > kLimit) return invalid(orig);
  }
  // The sign covers the whole sum: "-1h30m" is minus 90 minutes. Unsigned negation also handles a
  // total of 2^63, which the check below refuses for positive input.
  if (neg) return Duration(static_cast<int64_t>(uint64_t{0} - total));
  if (total > kLimit - 1) return invalid(orig);
  return Duration(static_cast<int64_t>(total));
}

Duration Seconds(uint64_t seconds) {
  constexpr uint64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  // Compared while still unsigned, so a huge count becomes kMaxDuration instead of turning
  // negative in the cast. The largest count converted exactly is 9223372036.
  if (seconds > kMaxSeconds) return kMaxDuration;
  return std::chrono::seconds(static_cast<int64_t>(seconds));
}

Duration Milliseconds(uint64_t millis) {
  constexpr uint64_t kMaxMillis = std::numeric_limits<int64_t>::max() / 1'000'000;
  // The same cap as in Seconds, at 9223372036854 milliseconds.
  if (millis > kMaxMillis) return kMaxDuration;
  return std::chrono::milliseconds(static_cast<int64_t>(millis));
}

}  // namespace base
