// Signature Version 4: signs one HTTP request for a service and region with static
// credentials. The request is signed as it will be sent: its path exactly as given (S3), or
// with each segment escaped once more (every other service), its query, its headers and the
// SHA-256 of its body.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "lib/aws/config.h"
#include "net/http_headers.h"

namespace aws {

struct SignInput {
  std::string Method;
  std::string Host;  // as sent in the Host header ("host" or "host:port")
  std::string Path;  // escaped, as it goes on the wire
  // Query parameters, unescaped; the signer encodes and sorts them. The request's query
  // must be built with EncodeQuery from the same list.
  std::vector<std::pair<std::string, std::string>> Query;
  std::string_view Body;
};

// RFC 3986 escaping of everything but the unreserved characters (and '/' when keepSlash):
// how AWS wants keys, queries and canonical paths written.
std::string URIEncode(std::string_view text, bool keepSlash);
// "a=1&b=x%20y": the list encoded with URIEncode, in the given order.
std::string EncodeQuery(const std::vector<std::pair<std::string, std::string>>& query);

// Adds Host, X-Amz-Date, X-Amz-Content-Sha256, X-Amz-Security-Token (with a session token)
// and Authorization to `headers`. Every header already in `headers` is signed.
void Sign(const SignInput& in, net::HeaderList& headers, const Credentials& creds,
          std::string_view region, std::string_view service, base::SysTime now);

}  // namespace aws
