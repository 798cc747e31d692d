#include "support/polling/retry.h"

#include <array>
#include <cctype>
#include <limits>
#include <memory>
#include <utility>

#include "base/strings.h"
#include "base/timefmt.h"

namespace polling {

bool RetryableStatus(int status) { return status == 408 || status == 429 || status >= 500; }

base::Error MarkRetry(base::Error err, std::string retryAfter) {
  auto mark = std::make_shared<RetryMark>();
  mark->RetryAfter = std::move(retryAfter);
  std::string text = err.Text();
  return base::Wrap(std::move(err), std::move(text)).WithDetail(std::move(mark));
}

const RetryMark* FindRetry(const base::Error& err) { return err.As<RetryMark>(); }

namespace {

// A small cursor over the date text; every read fails softly.
struct Scan {
  std::string_view s;
  size_t i = 0;

  bool Lit(std::string_view lit) {
    if (s.substr(i, lit.size()) != lit) return false;
    i += lit.size();
    return true;
  }
  bool Digits(size_t n, int& out) {
    if (i + n > s.size()) return false;
    out = 0;
    for (size_t k = 0; k < n; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    i += n;
    return true;
  }
  bool Word(std::string& out) {
    size_t j = i;
    while (j < s.size() && std::isalpha(static_cast<unsigned char>(s[j]))) ++j;
    if (j == i) return false;
    out = std::string(s.substr(i, j - i));
    i = j;
    return true;
  }
  bool End() const { return i == s.size(); }
};

constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {
    "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

template <size_t N>
bool OneOf(const std::array<std::string_view, N>& names, const std::string& w) {
  for (std::string_view n : names) {
    if (n == w) return true;
  }
  return false;
}

bool Month(Scan& sc, int& month) {
  std::string w;
  if (!sc.Word(w)) return false;
  for (size_t k = 0; k < kMonths.size(); ++k) {
    if (kMonths[k] == w) {
      month = static_cast<int>(k) + 1;
      return true;
    }
  }
  return false;
}

bool Clock(Scan& sc, base::CivilTime& c) {
  return sc.Digits(2, c.Hour) && sc.Lit(":") && sc.Digits(2, c.Minute) && sc.Lit(":") &&
         sc.Digits(2, c.Second);
}

std::optional<base::SysTime> Finish(const base::CivilTime& c) {
  if (c.Month < 1 || c.Day < 1 || c.Day > 31 || c.Hour > 23 || c.Minute > 59 || c.Second > 60) {
    return std::nullopt;
  }
  base::Expected<base::SysTime> t = base::FromCivil(c);
  // A day the month does not have (31 February) would roll over into the next month.
  if (!t || base::ToCivil(*t).Day != c.Day) return std::nullopt;
  return *t;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<base::SysTime> IMFFixdate(std::string_view text) {
  Scan sc{text};
  base::CivilTime c;
  std::string day;
  int year = 0;
  if (!sc.Word(day) || !OneOf(kDays, day) || !sc.Lit(", ") || !sc.Digits(2, c.Day) ||
      !sc.Lit(" ") || !Month(sc, c.Month) || !sc.Lit(" ") || !sc.Digits(4, year) || !sc.Lit(" ") ||
      !Clock(sc, c) || !sc.Lit(" GMT") || !sc.End()) {
    return std::nullopt;
  }
  c.Year = year;
  return Finish(c);
}

// "Sunday, 06-Nov-94 08:49:37 GMT"; two-digit years from 69 are of the 1900s.
std::optional<base::SysTime> RFC850(std::string_view text) {
  Scan sc{text};
  base::CivilTime c;
  std::string day, zone;
  int year = 0;
  if (!sc.Word(day) || !OneOf(kLongDays, day) || !sc.Lit(", ") || !sc.Digits(2, c.Day) ||
      !sc.Lit("-") || !Month(sc, c.Month) || !sc.Lit("-") || !sc.Digits(2, year) || !sc.Lit(" ") ||
      !Clock(sc, c) || !sc.Lit(" ") || !sc.Word(zone) || !sc.End()) {
    return std::nullopt;
  }
  if (zone != "GMT" && zone != "UTC") return std::nullopt;
  c.Year = year >= 69 ? 1900 + year : 2000 + year;
  return Finish(c);
}

// "Sun Nov  6 08:49:37 1994"
std::optional<base::SysTime> Asctime(std::string_view text) {
  Scan sc{text};
  base::CivilTime c;
  std::string day;
  int year = 0;
  if (!sc.Word(day) || !OneOf(kDays, day) || !sc.Lit(" ") || !Month(sc, c.Month) || !sc.Lit(" ")) {
    return std::nullopt;
  }
  if (sc.Lit(" ")) {
    if (!sc.Digits(1, c.Day)) return std::nullopt;
  } else if (!sc.Digits(2, c.Day)) {
    return std::nullopt;
  }
  if (!sc.Lit(" ") || !Clock(sc, c) || !sc.Lit(" ") || !sc.Digits(4, year) || !sc.End()) {
    return std::nullopt;
  }
  c.Year = year;
  return Finish(c);
}

}  // namespace

std::optional<base::SysTime> ParseHTTPDate(std::string_view text) {
  if (auto t = IMFFixdate(text)) return t;
  if (auto t = RFC850(text)) return t;
  return Asctime(text);
}

std::optional<base::Duration> ParseRetryAfter(std::string_view text, base::SysTime now) {
  text = base::TrimSpace(text);
  if (text.empty()) return std::nullopt;
  bool digits = true;
  for (char c : text) digits = digits && c >= '0' && c <= '9';
  if (digits) {
    // Beyond 9223372036 seconds the duration no longer fits: it saturates.
    constexpr uint64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000;
    uint64_t secs = 0;
    for (char c : text) {
      secs = secs * 10 + static_cast<uint64_t>(c - '0');
      if (secs > kMaxSeconds) return base::kMaxDuration;
    }
    return std::chrono::seconds(static_cast<int64_t>(secs));
  }
  std::optional<base::SysTime> at = ParseHTTPDate(text);
  if (!at) return std::nullopt;
  if (*at <= now) return base::Duration{0};
  return *at - now;
}

base::Duration RetrySettings::DelayAfter(int failedAttempts) const {
  base::Duration d = BaseDelay;
  for (int k = 1; k < failedAttempts && d < MaxDelay; ++k) d = base::SatMul(d, 2);
  return std::min(d, MaxDelay);
}

base::Expected<void> Retry(const base::Context& ctx, const RetrySettings& settings,
                           const std::function<bool(const base::Error&)>& transient,
                           const std::function<base::Expected<void>(int attempt)>& attempt) {
  for (int n = 1;; ++n) {
    base::Expected<void> r = attempt(n);
    if (r) return {};
    if (n >= settings.MaxAttempts || !transient(r.error())) return r;
    TRY(ctx.Sleep(settings.DelayAfter(n)));
  }
}

base::Duration Backoff::Next() {
  current_ = current_ == base::Duration{0} ? first_ : std::min(base::SatMul(current_, 2), cap_);
  return current_;
}

void FailureBudget::Fail(const base::Error& err, base::SysTime now) {
  if (!since_) since_ = now;
  last_ = err;
}

void FailureBudget::Reset() {
  since_.reset();
  last_.reset();
}

std::optional<base::SysTime> FailureBudget::End() const {
  if (!since_) return std::nullopt;
  return *since_ + budget_;
}

base::Duration FailureBudget::Cut(base::Duration d, base::SysTime now) const {
  if (!since_) return d;
  base::SysTime end = *since_ + budget_;
  if (end <= now) return base::Duration{0};
  return std::min(d, end - now);
}

bool FailureBudget::Spent(base::SysTime now) const { return since_ && now >= *since_ + budget_; }

}  // namespace polling
