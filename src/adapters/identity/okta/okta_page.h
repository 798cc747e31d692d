// The HTTP side of the Okta collector: checking the organization address, fetching one System
// Log page, and sorting every answer into a page or a classified error. Continuation links are
// checked before they are followed and redirects are never followed, so the API key goes only
// to the configured organization.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/expected.h"
#include "net/http_client.h"
#include "net/http_headers.h"
#include "net/url.h"
#include "support/utils/dict.h"
#include "support/utils/lookback.h"

namespace vrx_okta {

inline constexpr base::ErrorId ErrContinuationRejected{"okta continuation rejected"};
inline constexpr base::ErrorId ErrCredentialsRejected{"okta credentials rejected"};
inline constexpr base::ErrorId ErrPageInvalid{"okta page invalid"};
inline constexpr base::ErrorId ErrRequestRetry{"okta request retry"};

// Why a page was refused; reported as the Reason of a look-back observation.
enum PageReason : utils::LookbackReason {
  kReasonNone = 0,
  kReasonRedirectSameHost = 1,
  kReasonRedirectOtherHost = 2,
  kReasonBadRequest = 3,
  kReasonNotFound = 4,
  kReasonStatus = 5,
  kReasonNotLogPage = 6,
  kReasonLinkHeader = 7,
  kReasonLinkHost = 8,
  kReasonLinkInvalid = 9,
};

// A page failure's reason, carried as the detail of its error.
struct PageError : base::ErrorDetail {
  explicit PageError(utils::LookbackReason r) : Reason(r) {}
  utils::LookbackReason Reason;
};

// The reason of a page error, 0 for any other error.
utils::LookbackReason PageReasonOf(const base::Error& err);

struct OktaPage {
  std::vector<utils::Dict> Items;
  std::string Next;
  base::Duration Delay{0};
};

// The configured address with the path "/api/v1/logs"; "invalid okta endpoint" otherwise.
base::Expected<net::Url> OktaEndpoint(std::string_view configured);

// "host:port" with the host's ASCII letters lowered, one final dot and a default port dropped.
std::string CanonicalHost(const net::Url& u);

// The link's reason when it may not be followed from the endpoint (kReasonLinkHost or
// kReasonLinkInvalid), none when it may.
std::optional<PageReason> ValidateContinuation(const net::Url& endpoint, std::string_view link);

// The one rel="next" link of the Link header values; fails when there is none, more than one,
// an empty one, or the header does not parse.
base::Expected<std::string> NextLink(const std::vector<std::string>& values);

// The wait that the rate-limit headers ask for.
base::Duration RateDelay(const net::HeaderList& headers, base::SysTime now);
// A Retry-After value: whole seconds or an HTTP date; zero otherwise.
base::Duration RetryAfter(std::string_view value, base::SysTime now);

// Why a redirect was refused, and the text that says so.
std::pair<PageReason, std::string> RedirectDetail(const net::Url& endpoint, const net::Url& request,
                                                  const net::HTTPResponse& response);

struct PageResult {
  base::Expected<OktaPage> Page;
  base::Duration Delay{0};  // on failure, the wait the answer asked for
};

// Fetches one page with the key; every text taken from an answer is redacted of the key.
class PageClient {
 public:
  PageClient(net::Url endpoint, std::string apiKey);
  PageResult RequestPage(const base::Context& ctx, std::string_view url);
  void CloseIdleConnections() { http_.CloseIdleConnections(); }
  const net::Url& Endpoint() const { return endpoint_; }

 private:
  PageResult answer(const net::Url& requestURL, const net::HTTPResponse& response,
                    base::SysTime now);
  base::Error fail(const base::ErrorId& kind, std::string_view detail,
                   const std::optional<base::Error>& cause = std::nullopt) const;
  base::Error invalid(PageReason reason, std::string_view detail) const;

  net::Url endpoint_;
  std::vector<std::string> secrets_;
  net::HTTPClient http_;
};

}  // namespace vrx_okta
