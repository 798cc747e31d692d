// What the Graph exchange reads from outside: continuation links, item times and Retry-After
// values. None may crash; an accepted link names the collection's host and path, a time that
// reads writes back within 100 ns (or saturates), no wait is negative, and a split point lies
// strictly inside its interval.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "base/timefmt.h"
#include "support/msgraph/exchange.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  static const net::Url collection =
      *net::Url::Parse("https://graph.microsoft.com/v1.0/security/alerts_v2");
  const base::SysTime now = base::FromUnixSeconds(1767225600);

  if (msgraph::ValidContinuation(collection, in)) {
    const auto u = net::Url::Parse(in);
    if (!u || base::ToLower(u->Host()) != "graph.microsoft.com" || u->Path() != collection.Path() ||
        u->HasUserInfo()) {
      std::abort();
    }
  }
  if (msgraph::RetryAfter(in, now) < base::Duration(0)) std::abort();

  if (const std::optional<int64_t> t = msgraph::ParseTime(in)) {
    const bool saturated =
        *t == std::numeric_limits<int64_t>::min() || *t == std::numeric_limits<int64_t>::max();
    const std::string text = msgraph::FilterTime(*t);
    const std::optional<int64_t> back = msgraph::ParseTime(text);
    if (!back || (!saturated && (*back > *t || *t - *back >= msgraph::kTick))) std::abort();
    (void)msgraph::WindowURL(collection, "createdDateTime", *t, msgraph::SatAdd(*t, 1), {});
  }

  if (size >= 16) {
    int64_t a, end;
    std::memcpy(&a, data, 8);
    std::memcpy(&end, data + 8, 8);
    const msgraph::Split s = msgraph::SplitPoint(a, end);
    if (s.Result == msgraph::Split::kAt &&
        (s.At <= a || s.At >= end || s.At % msgraph::kTick != 0)) {
      std::abort();
    }
  }
  return 0;
}
