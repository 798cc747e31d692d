/*
 * Decides which host a request goes to and whether a bucket name goes into that host or into the
 * path. ResolveEndpoint takes the first override it finds, or builds the host from service and
 * region once CheckRegion has passed the region. BucketAddressing then needs the resulting
 * endpoint, because its Override flag rules out bucket names in the host.
 */
#include "lib/aws/endpoints.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "net/url.h"
#include "os/env.h"

namespace aws {
namespace {

bool lowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

base::Expected<Endpoint> parseOverride(std::string_view text) {
  auto url = net::Url::Parse(text);
  if (!url || (url->Scheme() != "https" && url->Scheme() != "http") || url->Host().empty()) {
    return base::Error("invalid AWS endpoint URL " + base::Quote(text), base::ErrorKind::kInvalid);
  }
  Endpoint ep;
  ep.Scheme = url->Scheme();
  ep.Host = url->PortText().empty() ? url->Host() : url->HostPort();
  ep.PathPrefix = url->Path();
  while (!ep.PathPrefix.empty() && ep.PathPrefix.back() == '/') ep.PathPrefix.pop_back();
  ep.Override = true;
  return ep;
}

// A DNS name of one or more labels: what may stand before ".s3.region.amazonaws.com".
bool virtualHostable(std::string_view b) {
  // 63 characters is the limit of a DNS label.
  if (b.size() < 3 || b.size() > 63) return false;
  if (!lowerAlnum(b.front()) || !lowerAlnum(b.back())) return false;
  bool digitsOnly = true;
  for (char c : b) {
    // A dot fails here too, which sends dotted names to path style.
    if (!lowerAlnum(c) && c != '-') return false;
    if (!(c >= '0' && c <= '9')) digitsOnly = false;
  }
  return !digitsOnly;
}

// Names that some old buckets still have (upper case, underscores, dots): only ever a path
// segment, never part of a host.
bool pathAddressable(std::string_view b) {
  // "." and ".." pass the character test below but would act as path navigation in a URL, so they
  // are refused by name.
  if (b.empty() || b.size() > 255 || b == "." || b == "..") return false;
  for (char c : b) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

base::Expected<void> CheckRegion(std::string_view region) {
  // The emptiness test must come first, as front() and back() are undefined on an empty view.
  bool ok = !region.empty() && region.size() <= 64 && lowerAlnum(region.front()) &&
            lowerAlnum(region.back());
  for (char c : region) ok = ok && (lowerAlnum(c) || c == '-');
  if (!ok) {
    return base::Error("invalid AWS region " + base::Quote(region), base::ErrorKind::kInvalid);
  }
  return {};
}

base::Expected<Endpoint> ResolveEndpoint(std::string_view service, std::string_view region,
                                         std::string_view override) {
  if (!override.empty()) return parseOverride(override);
  // A variable set to an empty text counts as unset, and the next source is tried.
  if (auto v = os::Getenv("AWS_ENDPOINT_URL_" + base::ToUpper(service)); !v.empty()) {
    return parseOverride(v);
  }
  if (auto v = os::Getenv("AWS_ENDPOINT_URL"); !v.empty()) return parseOverride(v);
  // Checked only here because an override's host does not contain the region.
  TRY(CheckRegion(region));
  Endpoint ep;
  const bool china = region.substr(0, 3) == "cn-";
  // "s3" in "cn-north-1" gives "s3.cn-north-1.amazonaws.com.cn"; the scheme keeps its https
  // default.
  ep.Host = fmt::format("{}.{}.{}", service, region, china ? "amazonaws.com.cn" : "amazonaws.com");
  return ep;
}

base::Expected<BucketStyle> BucketAddressing(std::string_view bucket, const Endpoint& ep) {
  if (!ep.Override && virtualHostable(bucket)) return BucketStyle::kVirtualHost;
  if (pathAddressable(bucket)) return BucketStyle::kPath;
  return base::Error("invalid bucket name " + base::Quote(bucket), base::ErrorKind::kInvalid);
}

}  // namespace aws
