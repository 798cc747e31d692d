// The waits that Okta's answers ask for: its rate-limit headers, and Retry-After. Vendor
// numbers may be anything, so every conversion to nanoseconds saturates.
#include <array>
#include <charconv>
#include <limits>

#include "adapters/identity/okta/okta_page.h"
#include "base/timefmt.h"

namespace vrx_okta {
namespace {

using namespace std::chrono_literals;

std::optional<int64_t> parseInt(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<int64_t> header(const net::HeaderList& h, std::string_view name) {
  auto v = h.Get(name);
  if (!v) return std::nullopt;
  return parseInt(*v);
}

// The time from now until `secs` Unix seconds, saturating; zero when that is not ahead.
base::Duration until(int64_t secs, base::SysTime now) {
  const int64_t nowSecs = base::UnixSeconds(now);
  if (secs < nowSecs) return 0s;
  const base::Duration whole = base::SatMul(1s, secs - nowSecs);
  const base::Duration frac = now - base::FromUnixSeconds(nowSecs);
  const base::Duration d = whole == base::kMaxDuration ? whole : whole - frac;
  return d > 0s ? d : 0s;
}

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {
    "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};

// Reads the text in front of s against a layout: 'D' a digit, ' ' that exact character,
// '_' a space or a digit, anything else itself.
class scanner {
 public:
  explicit scanner(std::string_view s) : s_(s) {}
  bool lit(std::string_view l) {
    if (s_.substr(0, l.size()) != l) return false;
    s_.remove_prefix(l.size());
    return true;
  }
  template <size_t N>
  bool oneOf(const std::array<std::string_view, N>& words, int* index = nullptr) {
    for (size_t i = 0; i < N; ++i) {
      if (lit(words[i])) {
        if (index) *index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  bool num(size_t digits, int64_t& out, bool padSpace = false) {
    if (s_.size() < digits) return false;
    out = 0;
    for (size_t i = 0; i < digits; ++i) {
      const char c = s_[i];
      if (padSpace && i == 0 && c == ' ') continue;
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    s_.remove_prefix(digits);
    return true;
  }
  bool clock(int64_t& h, int64_t& m, int64_t& sec) {
    return num(2, h) && lit(":") && num(2, m) && lit(":") && num(2, sec);
  }
  bool done() const { return s_.empty(); }

 private:
  std::string_view s_;
};

struct stamp {
  int64_t year = 0, day = 0, h = 0, m = 0, s = 0;
  int month = 0;
};

// "Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994".
std::optional<stamp> parseHTTPDate(std::string_view v) {
  stamp t;
  {
    scanner sc(v);
    if (sc.oneOf(kDays) && sc.lit(", ") && sc.num(2, t.day) && sc.lit(" ") &&
        sc.oneOf(kMonths, &t.month) && sc.lit(" ") && sc.num(4, t.year) && sc.lit(" ") &&
        sc.clock(t.h, t.m, t.s) && sc.lit(" GMT") && sc.done()) {
      return t;
    }
  }
  {
    scanner sc(v);
    if (sc.oneOf(kLongDays) && sc.lit(", ") && sc.num(2, t.day) && sc.lit("-") &&
        sc.oneOf(kMonths, &t.month) && sc.lit("-") && sc.num(2, t.year) && sc.lit(" ") &&
        sc.clock(t.h, t.m, t.s) && sc.lit(" GMT") && sc.done()) {
      t.year += t.year >= 69 ? 1900 : 2000;
      return t;
    }
  }
  {
    scanner sc(v);
    if (sc.oneOf(kDays) && sc.lit(" ") && sc.oneOf(kMonths, &t.month) && sc.lit(" ") &&
        sc.num(2, t.day, true) && sc.lit(" ") && sc.clock(t.h, t.m, t.s) && sc.lit(" ") &&
        sc.num(4, t.year) && sc.done()) {
      return t;
    }
  }
  return std::nullopt;
}

constexpr int daysIn(int64_t year, int month) {
  constexpr int kLen[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 1 && leap ? 29 : kLen[month];
}

}  // namespace

base::Duration RateDelay(const net::HeaderList& headers, base::SysTime now) {
  const auto remaining = header(headers, "X-Rate-Limit-Remaining");
  if (!remaining) return 0s;
  const auto limit = header(headers, "X-Rate-Limit-Limit");
  int64_t threshold = limit ? *limit / 10 : 1;
  if (threshold <= 1) threshold = 1;
  if (*remaining > threshold) return 0s;
  const auto reset = header(headers, "X-Rate-Limit-Reset");
  if (!reset || *reset <= base::UnixSeconds(now)) return 30s;
  return until(*reset, now);
}

base::Duration RetryAfter(std::string_view value, base::SysTime now) {
  if (auto secs = parseInt(value)) {
    if (*secs >= 0 && *secs <= std::numeric_limits<int32_t>::max()) return base::SatMul(1s, *secs);
    return 0s;
  }
  auto t = parseHTTPDate(value);
  if (!t || t->day < 1 || t->day > daysIn(t->year, t->month) || t->h > 23 || t->m > 59 ||
      t->s > 59) {
    return 0s;
  }
  const int64_t days = base::DaysFromCivil(t->year, t->month + 1, static_cast<int>(t->day));
  return until(days * 86400 + t->h * 3600 + t->m * 60 + t->s, now);
}

}  // namespace vrx_okta
