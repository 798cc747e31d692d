#include "host/log_time.h"

#include <fmt/format.h>

#include <ctime>
#include <mutex>

namespace host {

std::string LogTime(base::SysTime t) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
  std::tm tm{};
  {
    // std::localtime shares one result; the lock makes the copy safe.
    static std::mutex mu;
    std::lock_guard lk(mu);
    if (const std::tm* p = std::localtime(&secs)) tm = *p;
  }
  return fmt::format("{} {:>2} {:02}:{:02}:{:02}", kMonths[tm.tm_mon % 12], tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

std::string DurationText(base::Duration d) {
  using namespace std::chrono;
  if (d == base::Duration::zero()) return "0s";
  std::string sign = d < base::Duration::zero() ? "-" : "";
  const auto ns = static_cast<uint64_t>(d < base::Duration::zero() ? -d.count() : d.count());
  if (ns < 1'000'000'000ull) {
    if (ns < 1000) return fmt::format("{}{}ns", sign, ns);
    if (ns < 1'000'000) return fmt::format("{}{}µs", sign, static_cast<double>(ns) / 1e3);
    return fmt::format("{}{}ms", sign, static_cast<double>(ns) / 1e6);
  }
  const uint64_t h = ns / 3'600'000'000'000ull;
  const uint64_t m = ns / 60'000'000'000ull % 60;
  const double s = static_cast<double>(ns % 60'000'000'000ull) / 1e9;
  if (h > 0) return fmt::format("{}{}h{}m{}s", sign, h, m, s);
  if (m > 0) return fmt::format("{}{}m{}s", sign, m, s);
  return fmt::format("{}{}s", sign, s);
}

std::string QuoteText(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace host
