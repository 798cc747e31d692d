#include "support/utils/retry_after.h"

#include <algorithm>
#include <array>

#include "base/strings.h"
#include "base/timefmt.h"

namespace utils {
namespace {

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {
    "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};

struct Reader {
  std::string_view s;
  size_t i = 0;

  bool Lit(std::string_view want) {
    if (s.substr(i, want.size()) != want) return false;
    i += want.size();
    return true;
  }
  // Exactly n digits (n = 0: one or two).
  bool Num(int n, int& out) {
    const size_t start = i;
    const size_t most = n ? static_cast<size_t>(n) : 2;
    out = 0;
    while (i < s.size() && i - start < most && s[i] >= '0' && s[i] <= '9')
      out = out * 10 + (s[i++] - '0');
    return n ? i - start == static_cast<size_t>(n) : i > start;
  }
  template <size_t N>
  bool OneOf(const std::array<std::string_view, N>& names, int& index) {
    for (size_t k = 0; k < N; ++k) {
      if (Lit(names[k])) return index = static_cast<int>(k), true;
    }
    return false;
  }
  bool Time(int& h, int& m, int& sec) {
    return Num(2, h) && Lit(":") && Num(2, m) && Lit(":") && Num(2, sec);
  }
  bool End() const { return i == s.size(); }
};

struct Date {
  int64_t year;
  int month, day, hour, minute, second;
};

bool parseForms(std::string_view text, Date& d) {
  int dow, mon, year;
  Reader r{text};
  if (r.OneOf(kDays, dow) && r.Lit(", ") && r.Num(2, d.day) && r.Lit(" ") &&
      r.OneOf(kMonths, mon) && r.Lit(" ") && r.Num(4, year) && r.Lit(" ") &&
      r.Time(d.hour, d.minute, d.second) && r.Lit(" GMT") && r.End()) {
    d.year = year, d.month = mon + 1;
    return true;
  }
  r = Reader{text};
  if (r.OneOf(kLongDays, dow) && r.Lit(", ") && r.Num(2, d.day) && r.Lit("-") &&
      r.OneOf(kMonths, mon) && r.Lit("-") && r.Num(2, year) && r.Lit(" ") &&
      r.Time(d.hour, d.minute, d.second) && r.Lit(" GMT") && r.End()) {
    d.year = year < 69 ? 2000 + year : 1900 + year, d.month = mon + 1;
    return true;
  }
  r = Reader{text};
  if (r.OneOf(kDays, dow) && r.Lit(" ") && r.OneOf(kMonths, mon) && r.Lit(" ") &&
      (r.Lit(" ") || true) && r.Num(0, d.day) && r.Lit(" ") && r.Time(d.hour, d.minute, d.second) &&
      r.Lit(" ") && r.Num(4, year) && r.End()) {
    d.year = year, d.month = mon + 1;
    return true;
  }
  return false;
}

int daysIn(int64_t year, int month) {
  constexpr int kLen[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kLen[month - 1];
}

constexpr int64_t kMaxSeconds = 9223372036;  // the most whole seconds a duration holds

base::Duration FromSeconds(int64_t s) {
  if (s <= 0) return base::Duration(0);
  if (s > kMaxSeconds) return base::kMaxDuration;
  return std::chrono::seconds(s);
}

// The number's wait, or none when the text is no number under the rules.
std::optional<base::Duration> readSeconds(std::string_view text, const RetryAfterRules& rules) {
  bool negative = false;
  if (rules.Signed && text.size() > 1 && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  int64_t nanos = 0;
  if (size_t dot = text.find('.'); rules.Fractions && dot != std::string_view::npos) {
    std::string_view frac = text.substr(dot + 1);
    text = text.substr(0, dot);
    if (frac.empty()) return std::nullopt;
    int64_t scale = 100'000'000;
    for (char c : frac) {
      if (c < '0' || c > '9') return std::nullopt;
      nanos += (c - '0') * scale;
      scale /= 10;
    }
  }
  if (text.empty()) return std::nullopt;
  // Read digit by digit, so that a number of any length saturates instead of failing.
  uint64_t secs = 0;
  bool over = false;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    over = over || secs > (static_cast<uint64_t>(INT64_MAX) - digit) / 10;
    if (!over) secs = secs * 10 + digit;
  }
  if (negative) return base::Duration(0);
  const uint64_t most = static_cast<uint64_t>(std::max<int64_t>(rules.MaxSeconds, 0));
  if (over || secs > most) {
    if (!rules.Saturate) return std::nullopt;
    secs = most;
    nanos = 0;
  }
  const base::Duration whole = FromSeconds(static_cast<int64_t>(secs));
  return whole == base::kMaxDuration ? whole : base::SatAdd(whole, std::chrono::nanoseconds(nanos));
}

}  // namespace

std::optional<int64_t> ParseHTTPDate(std::string_view text) {
  Date d;
  if (!parseForms(text, d) || d.day < 1 || d.day > daysIn(d.year, d.month) || d.hour > 23 ||
      d.minute > 59 || d.second > 60) {
    return std::nullopt;
  }
  // In whole seconds, so that a date centuries away stays a plain number.
  return base::DaysFromCivil(d.year, d.month, d.day) * 86400 + d.hour * 3600 + d.minute * 60 +
         d.second;
}

base::Duration UntilUnixSeconds(int64_t at, base::SysTime now) {
  const int64_t from = base::UnixSeconds(now);
  if (at <= from) return base::Duration(0);
  const base::Duration whole = FromSeconds(at - from);
  if (whole == base::kMaxDuration) return whole;
  // `at` is a whole second; what has passed of the current one is not waited for twice.
  return whole - (now - base::FromUnixSeconds(from));
}

std::optional<base::Duration> ParseRetryAfter(std::string_view text, base::SysTime now,
                                              const RetryAfterRules& rules) {
  text = base::TrimSpace(text);
  if (text.empty()) return std::nullopt;
  std::optional<base::Duration> wait = readSeconds(text, rules);
  if (!wait) {
    if (!rules.Dates) return std::nullopt;
    const std::optional<int64_t> at = ParseHTTPDate(text);
    if (!at) return std::nullopt;
    wait = UntilUnixSeconds(*at, now);
  }
  return std::min(*wait, std::max(rules.Cap, base::Duration(0)));
}

}  // namespace utils
