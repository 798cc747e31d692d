// What the polling adapters read from vendors: Retry-After values and HTTP dates, links to
// follow, and records keyed by their content. Waits are never negative, a date read back from
// its own form is the same instant, escaping is done once, and a record's key does not depend
// on how its members were ordered.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "base/json.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "support/polling/log_request.h"
#include "support/polling/records.h"
#include "support/utils/retry_after.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr const char* kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const base::SysTime now = base::FromUnixSeconds(1773156000);

  for (const utils::RetryAfterRules rules :
       {utils::RetryAfterRules{},
        utils::RetryAfterRules{.Signed = true, .Cap = std::chrono::minutes(15)},
        utils::RetryAfterRules{.Signed = true, .MaxSeconds = INT32_MAX, .Saturate = false}}) {
    if (auto wait = utils::ParseRetryAfter(in, now, rules)) {
      check(*wait >= base::Duration{0} && *wait <= rules.Cap);
    }
  }
  if (auto secs = utils::ParseHTTPDate(in)) {
    // In whole days and seconds: an HTTP date may lie centuries beyond what a time point holds.
    const int64_t days = *secs / 86400 - (*secs % 86400 < 0);
    const int64_t rest = *secs - days * 86400;
    int64_t year = 0;
    int month = 0, day = 0;
    base::CivilFromDays(days, year, month, day);
    const std::string imf =
        fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[((days % 7) + 7) % 7],
                    day, kMonths[month - 1], year, rest / 3600, rest / 60 % 60, rest % 60);
    auto back = utils::ParseHTTPDate(imf);
    check(back.has_value() && *back == *secs);
  }

  // Seconds only: no date reads, so nothing but digits (and a sign) gives a wait.
  if (utils::ParseRetryAfter(in, now, {.Signed = true, .Dates = false}).has_value()) {
    check(!utils::ParseHTTPDate(base::TrimSpace(in)).has_value());
  }
  (void)polling::HasNextLink(net::HeaderList{{"Link", std::string(in)}});

  const std::string escaped = polling::EscapeQuery(in);
  check(polling::EscapeQuery(escaped) == escaped);
  (void)polling::SameOriginLink("https://api.example.com/v1", in);

  if (auto doc = base::ParseJSON(in)) {
    check(polling::ContentHash(*doc) ==
          polling::ContentHash(*base::ParseJSON(base::WriteJSON(*doc))));
  }
  return 0;
}
