// What the Okta page client reads from an answer's headers: the Link header's next link, its
// check as a continuation, and the waits of Retry-After and the rate-limit headers. None may
// crash; a link it accepts must name the configured host and the logs path, and no wait may
// be negative.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/identity/okta/okta_page.h"
#include "base/timefmt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  static const net::Url endpoint = *vrx_okta::OktaEndpoint("https://acme.okta.com");
  const base::SysTime now = base::FromUnixSeconds(1767225600);

  // Lines are header values; the whole input is also tried as one.
  std::vector<std::string> values;
  size_t start = 0;
  for (size_t i = 0; i <= in.size(); ++i) {
    if (i == in.size() || in[i] == '\n') {
      values.emplace_back(in.substr(start, i - start));
      start = i + 1;
    }
  }
  for (const auto& set : {values, std::vector<std::string>{std::string(in)}}) {
    auto next = vrx_okta::NextLink(set);
    if (!next) continue;
    if (next->empty()) std::abort();
    if (!vrx_okta::ValidateContinuation(endpoint, *next)) {
      auto u = net::Url::Parse(*next);
      if (!u || vrx_okta::CanonicalHost(*u) != "acme.okta.com:" || u->Path() != "/api/v1/logs") {
        std::abort();
      }
    }
  }

  if (vrx_okta::RetryAfter(in, now) < base::Duration(0)) std::abort();
  net::HeaderList h;
  h.Add("X-Rate-Limit-Limit", values.size() > 0 ? values[0] : "");
  h.Add("X-Rate-Limit-Remaining", values.size() > 1 ? values[1] : "");
  h.Add("X-Rate-Limit-Reset", values.size() > 2 ? values[2] : "");
  if (vrx_okta::RateDelay(h, now) < base::Duration(0)) std::abort();
  return 0;
}
