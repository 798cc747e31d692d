// What every AWS client of ours is made from: the region, static credentials, the HTTP client
// that carries the requests, the retry policy and an optional endpoint override. The override
// comes from the configuration or, as AWS's own clients do it, from AWS_ENDPOINT_URL_<SERVICE>
// and then AWS_ENDPOINT_URL; buckets are then addressed in path style.
#pragma once

#include <memory>
#include <string>

#include "base/expected.h"
#include "lib/aws/retry.h"

namespace net {
class HTTPClient;
}

namespace aws {

struct Credentials {
  std::string AccessKeyID;
  std::string SecretAccessKey;  // never logged or put into an error text
  std::string SessionToken;     // sent as X-Amz-Security-Token when set
};

struct Config {
  std::string Region;
  Credentials Creds;
  // Carries every request; one made with the defaults (the environment's proxy, no whole-request
  // limit) when null. Clients made from copies of a Config share it, and with it their connections.
  std::shared_ptr<net::HTTPClient> HTTP;
  RetryPolicy Retry;
  // "https://host:port" (a path is kept as a prefix); empty reads the environment.
  std::string EndpointURL;

  // A copy in another region, sharing the HTTP client.
  Config WithRegion(std::string region) const {
    Config c = *this;
    c.Region = std::move(region);
    return c;
  }
};

// The HTTP client that a Config without one gets: the proxy the standard variables name, no
// request limit, redirects returned rather than followed, connections kept for reuse.
std::shared_ptr<net::HTTPClient> DefaultHTTPClient();

}  // namespace aws
