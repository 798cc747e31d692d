// The waits that Okta's answers ask for: its rate-limit headers, and Retry-After. Vendor
// numbers may be anything, so every conversion to nanoseconds saturates.
#include <charconv>
#include <limits>

#include "adapters/identity/okta/okta_page.h"
#include "base/timefmt.h"
#include "support/utils/retry_after.h"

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
  return utils::UntilUnixSeconds(*reset, now);
}

base::Duration RetryAfter(std::string_view value, base::SysTime now) {
  // Okta's own counts are 32-bit: a larger number is no count of seconds, and no date either.
  return utils::ParseRetryAfter(
             value, now,
             {.Signed = true, .MaxSeconds = std::numeric_limits<int32_t>::max(), .Saturate = false})
      .value_or(0s);
}

}  // namespace vrx_okta
