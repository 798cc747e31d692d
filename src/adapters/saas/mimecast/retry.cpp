#include "adapters/saas/mimecast/retry.h"

#include <fmt/format.h>

#include <charconv>
#include <memory>
#include <string_view>

#include "base/strings.h"
#include "support/utils/retry_after.h"

namespace vrx_mimecast {
namespace {

// A decimal count (digits only) scaled to a duration; none when it does not read or does not
// fit.
std::optional<base::Duration> Count(std::string_view text, int64_t nanosPerUnit) {
  text = base::TrimSpace(text);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n < 0) {
    return std::nullopt;
  }
  if (n > base::kMaxDuration.count() / nanosPerUnit) return std::nullopt;
  return base::Duration(n * nanosPerUnit);
}

}  // namespace

base::Error MakeFailure(std::string message, bool fatal, std::optional<base::SysTime> retryAt) {
  auto detail = std::make_shared<RequestFailure>();
  detail->Fatal = fatal;
  detail->RetryAt = retryAt;
  return base::Error(std::move(message)).WithDetail(std::move(detail));
}

base::Error HTTPFailure(int status, const net::HeaderList& headers, bool oauth, base::SysTime now) {
  const bool fatal = status >= 400 && status <= 499 && status != 408 && status != 429;
  const bool rateLimited =
      status == 429 || base::TrimSpace(headers.Get("X-RateLimit-Remaining").value_or("x")) == "0";
  return MakeFailure(fmt::format("mimecast HTTP status {} (oauth={})", status, oauth), fatal,
                     RetryDeadline(headers, now, rateLimited))
      .WithStatus(status);
}

std::optional<base::SysTime> RetryDeadline(const net::HeaderList& headers, base::SysTime now,
                                           bool rateLimited) {
  std::optional<base::SysTime> at;
  auto later = [&](base::Duration d) {
    const base::SysTime t = d > base::SysTime::max() - now ? base::SysTime::max() : now + d;
    if (!at || t > *at) at = t;
  };
  if (rateLimited) {
    if (auto d = Count(headers.Get("X-RateLimit-Reset").value_or(""), 1'000'000)) later(*d);
  }
  const std::string_view retryAfter = base::TrimSpace(headers.Get("Retry-After").value_or(""));
  if (!retryAfter.empty()) {
    if (std::optional<int64_t> date = utils::ParseHTTPDate(retryAfter)) {
      later(utils::UntilUnixSeconds(*date, now));
    } else if (auto d = Count(retryAfter, 1'000'000'000)) {
      later(*d);
    }
  }
  return at;
}

}  // namespace vrx_mimecast
