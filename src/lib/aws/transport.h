// One signed, retried request to an AWS service: what the S3 and SQS clients share.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/expected.h"
#include "lib/aws/config.h"
#include "lib/aws/endpoints.h"
#include "lib/aws/errors.h"
#include "net/http_client.h"

namespace aws {

struct ServiceRequest {
  std::string Operation;  // for error texts: "GetObject"
  std::string Method = "GET";
  std::string Host;  // empty: the endpoint's host
  std::string Path;  // escaped, with the endpoint's prefix already applied
  std::vector<std::pair<std::string, std::string>> Query;
  net::HeaderList Headers;
  std::string Body;
};

class Transport {
 public:
  // service names the signing service ("s3", "sqs"); errorForm how refusals are read.
  Transport(Config config, std::string service, Endpoint endpoint, ErrorBody errorForm);

  const Config& GetConfig() const { return config_; }
  const Endpoint& GetEndpoint() const { return endpoint_; }

  // Signs and sends the request, retrying as the policy allows within ctx's deadline. An
  // answer of 300 or more becomes the service's error (see errors.h); every other answer is
  // returned. With `body`, the answer is streamed: OnResponse runs for every attempt, so a
  // consumer that fills a buffer starts again there.
  base::Expected<net::HTTPResponse> Send(const base::Context& ctx, const ServiceRequest& req,
                                         const net::BodyOptions* body = nullptr) const;

  // The same, once, with no retry and no status judgement: for callers that read a refusal
  // themselves (the bucket-region lookup reads a header of any answer).
  base::Expected<net::HTTPResponse> SendOnce(const base::Context& ctx, const ServiceRequest& req,
                                             const net::BodyOptions* body = nullptr) const;

 private:
  Config config_;
  std::string service_;
  Endpoint endpoint_;
  ErrorBody errorForm_;
};

}  // namespace aws
