// Where AWS services live: the host of a service in a region (the commercial partition,
// GovCloud and China), the endpoint override of the environment, and the checks that keep a
// bucket name or a region from changing which host is contacted.
#pragma once

#include <string>
#include <string_view>

#include "base/expected.h"

namespace aws {

struct Endpoint {
  std::string Scheme = "https";
  std::string Host;        // with ":port" when one is given
  std::string PathPrefix;  // "" or "/prefix", without a trailing slash
  bool Override = false;   // from the configuration or the environment
};

// A region is lower-case letters, digits and hyphens; anything else is refused (kInvalid)
// before it becomes part of a host name.
base::Expected<void> CheckRegion(std::string_view region);

// The endpoint of `service` ("s3", "sqs") in `region`: `override` when given, else
// AWS_ENDPOINT_URL_<SERVICE>, else AWS_ENDPOINT_URL, else the region's own host
// (service.region.amazonaws.com, or .amazonaws.com.cn for China's regions).
base::Expected<Endpoint> ResolveEndpoint(std::string_view service, std::string_view region,
                                         std::string_view override);

// How a bucket is addressed.
enum class BucketStyle {
  kVirtualHost,  // bucket.s3.region.amazonaws.com/key
  kPath,         // s3.region.amazonaws.com/bucket/key
};
// A bucket that is a valid DNS label sequence without dots goes into the host name; a dotted
// one, or any bucket on an overridden endpoint, goes into the path as one segment. Names that
// are no bucket name at all (a slash, a question mark, a blank, too long) are refused with
// kInvalid, so a name taken from a message can never point a request elsewhere.
base::Expected<BucketStyle> BucketAddressing(std::string_view bucket, const Endpoint& ep);

}  // namespace aws
