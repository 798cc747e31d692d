// One page request of a windowed log read, with the windowed poll's classification of what can
// go wrong: a URL that is no absolute http or https URL, and answers other than 200 with a
// status that is not worth retrying, are final; a failed exchange and the statuses worth
// retrying are marked for retry, with the answer's "Retry-After".
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/expected.h"
#include "net/http_client.h"
#include "net/http_headers.h"

namespace polling {

// The URL with every byte that a query or fragment may not hold percent-encoded, as vendors'
// links and documented queries carry brackets and the like unescaped. Only after the '?'.
std::string EscapeQuery(std::string_view url);

struct LogRequest {
  std::string URL;
  net::HeaderList Headers;
  // Names the vendor in "%s non-200: %s\nREQUEST: %s\nRESPONSE: %s", such as "zendesk api".
  std::string_view Vendor;
  // Removed from the answer's body before it is quoted in an error.
  std::span<const std::string> Secrets;
};

// The body of the 200 answer.
base::Expected<std::string> GetLogPage(const base::Context& ctx, net::HTTPClient& http,
                                       const LogRequest& req);

// Sends the request and reads its answer, of any status. The failures are worded as the polling
// adapters report them: "http.Client.Do(): %v" when no answer came, "read body error: %v" when
// its body broke off.
base::Expected<net::HTTPResponse> Exchange(const base::Context& ctx, net::HTTPClient& http,
                                           const net::HTTPRequest& req);

// "<vendor> non-200: <status line>\nRESPONSE: <body without the secrets>", with the status.
base::Error NonOK(std::string_view vendor, const net::HTTPResponse& resp,
                  std::span<const std::string> secrets);

}  // namespace polling
