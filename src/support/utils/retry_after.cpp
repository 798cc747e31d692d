#include "support/utils/retry_after.h"

#include <array>
#include <charconv>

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

// "Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994".
bool ParseHTTPDate(std::string_view text, Date& d) {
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

constexpr int64_t kMaxSeconds = 9223372036;  // the most whole seconds a duration holds

base::Duration FromSeconds(int64_t s) {
  if (s <= 0) return base::Duration(0);
  if (s > kMaxSeconds) return base::kMaxDuration;
  return std::chrono::seconds(s);
}

}  // namespace

base::Duration ParseRetryAfter(std::string_view text, base::SysTime now) {
  text = base::TrimSpace(text);
  if (text.empty()) return base::Duration(0);
  std::string_view digits = text;
  if (digits.size() > 1 && digits[0] == '+') digits.remove_prefix(1);
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec == std::errc() && end == digits.data() + digits.size()) return FromSeconds(n);
  Date d;
  if (!ParseHTTPDate(text, d) || d.month < 1 || d.day < 1 || d.day > 31 || d.hour > 23 ||
      d.minute > 59 || d.second > 60) {
    return base::Duration(0);
  }
  // In whole seconds, so that a date centuries away saturates instead of overflowing.
  const int64_t at = base::DaysFromCivil(d.year, d.month, d.day) * 86400 + d.hour * 3600 +
                     d.minute * 60 + d.second;
  const int64_t from = base::UnixSeconds(now);
  if (at <= from) return base::Duration(0);
  const base::Duration whole = FromSeconds(at - from);
  if (whole == base::kMaxDuration) return whole;
  // The date has whole seconds; what remains of the current second is not waited for twice.
  const base::Duration sub = now - base::FromUnixSeconds(from);
  return whole - sub;
}

}  // namespace utils
