/*
 * Turns bucket and key calls into REST requests, sends them through the client's Transport and
 * reads the answers' headers or XML. Requests start in objectRequest, which settles host and path;
 * the caller then adds query and headers before sending, because the signature covers them.
 * GetBucketRegion differs from the other calls: it works through a temporary client for the hinted
 * region and runs its own retry loop over single sends.
 */
#include "lib/aws/s3.h"

#include <fmt/format.h>

#include <charconv>

#include "base/strings.h"
#include "lib/aws/sigv4.h"
#include "lib/aws/xml.h"

namespace aws {
namespace {

// Accepts a number only if it fills the whole string: "", "*", "12x" and an overflowing value all
// give -1, which GetObjectOutput uses for "not known".
int64_t parseInt(std::string_view s) {
  int64_t v = -1;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return -1;
  return v;
}

// "bytes 0-99/1234"; "bytes */1234" for an unsatisfiable range.
void parseContentRange(std::string_view v, GetObjectOutput& out) {
  if (v.substr(0, 6) != "bytes ") return;
  v.remove_prefix(6);
  const size_t slash = v.find('/');
  if (slash == std::string_view::npos) return;
  out.TotalSize = parseInt(v.substr(slash + 1));
  const std::string_view range = v.substr(0, slash);
  const size_t dash = range.find('-');
  if (dash == std::string_view::npos) return;
  out.RangeStart = parseInt(range.substr(0, dash));
  out.RangeEnd = parseInt(range.substr(dash + 1));
}

std::string headerOr(const net::HTTPResponse& r, std::string_view name) {
  return std::string(r.Headers.Get(name).value_or(""));
}

}  // namespace

base::Expected<std::unique_ptr<S3Client>> S3Client::New(Config config) {
  TRY_ASSIGN(Endpoint ep, ResolveEndpoint("s3", config.Region, config.EndpointURL));
  // With an overridden endpoint a non-empty region is still checked here, while an empty one is
  // let through.
  if (ep.Override && !config.Region.empty()) TRY(CheckRegion(config.Region));
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<S3Client>(
      new S3Client(Transport(std::move(config), "s3", std::move(ep), ErrorBody::kXML)));
}

// Builds a request without query or headers. For bucket "b" and key "x y", virtual-host style puts
// "b." before the endpoint's host and sends "/x%20y"; path style leaves Host unset and sends
// "/b/x%20y". Both paths follow the endpoint's prefix. An empty key addresses the bucket itself,
// which is why the object calls refuse one before they come here.
base::Expected<ServiceRequest> S3Client::objectRequest(std::string op, std::string method,
                                                       const std::string& bucket,
                                                       const std::string& key) const {
  const Endpoint& ep = transport_.GetEndpoint();
  TRY_ASSIGN(const BucketStyle style, BucketAddressing(bucket, ep));
  ServiceRequest req;
  req.Operation = std::move(op);
  req.Method = std::move(method);
  // The key is escaped once with its slashes and dot segments kept: "a/../b" names the object
  // "a/../b", and the client sends the path as given.
  const std::string keyPath = key.empty() ? "" : "/" + URIEncode(key, true);
  if (style == BucketStyle::kVirtualHost) {
    req.Host = bucket + "." + ep.Host;
    req.Path = ep.PathPrefix + (keyPath.empty() ? "/" : keyPath);
  } else {
    req.Path = ep.PathPrefix + "/" + URIEncode(bucket, false) + keyPath;
  }
  return req;
}

base::Expected<std::string> S3Client::GetBucketRegion(const base::Context& ctx,
                                                      const std::string& bucket,
                                                      const std::string& hint) const {
  const Config& base = transport_.GetConfig();
  TRY_ASSIGN(Endpoint ep, ResolveEndpoint("s3", hint, base.EndpointURL));
  // The probe carries the hint as its region, and this client's own configuration stays as it is.
  TRY_ASSIGN(std::unique_ptr<S3Client> probe, New(base.WithRegion(hint)));
  TRY_ASSIGN(ServiceRequest req, probe->objectRequest("HeadBucket", "HEAD", bucket, ""));
  // The loop ends only by returning. With MaxRetries at 3 it sends at most four HEAD requests, and
  // it uses SendOnce so that the headers of a refusal can be read before the refusal becomes an
  // error.
  for (int attempt = 0;; attempt++) {
    auto resp = probe->transport_.SendOnce(ctx, req);
    std::optional<base::Error> err;
    if (resp) {
      // Any answer, a redirect or a refusal included, may name the region.
      if (auto region = resp->Headers.Get("x-amz-bucket-region"); region && !region->empty()) {
        return std::string(*region);
      }
      // Success without the header yields an empty region, not an error, so callers must handle
      // "". A redirect without it falls through and becomes an error.
      if (resp->Status < 300) return std::string();
      err = ResponseError("HeadBucket", *resp, ErrorBody::kXML);
    } else {
      err = std::move(resp).error();
    }
    if (attempt >= base.Retry.MaxRetries || !base.Retry.Retryable(*err) || ctx.Done()) {
      return std::move(*err);
    }
    const base::Duration pause = base.Retry.Delay(attempt);
    // A pause that would use up the remaining time is not begun. The caller then gets the last
    // attempt's error, which says more than a passed deadline would.
    if (pause >= ctx.Remaining() || !ctx.Sleep(pause)) return std::move(*err);
  }
}

// Fetches one page. To read on, the caller passes NextContinuationToken back with the same bucket
// and prefix while IsTruncated is set.
base::Expected<ListObjectsV2Output> S3Client::ListObjectsV2(const base::Context& ctx,
                                                            const ListObjectsV2Input& in) const {
  TRY_ASSIGN(ServiceRequest req, objectRequest("ListObjectsV2", "GET", in.Bucket, ""));
  req.Query.emplace_back("list-type", "2");
  if (!in.ContinuationToken.empty())
    req.Query.emplace_back("continuation-token", in.ContinuationToken);
  // Keys come back URL-encoded, so any byte survives the XML.
  req.Query.emplace_back("encoding-type", "url");
  // Zero and negative values are left out, so the service applies its own page size.
  if (in.MaxKeys > 0) req.Query.emplace_back("max-keys", std::to_string(in.MaxKeys));
  if (!in.Prefix.empty()) req.Query.emplace_back("prefix", in.Prefix);
  TRY_ASSIGN(const net::HTTPResponse resp, transport_.Send(ctx, req));
  return xml::ParseListObjectsV2(resp.Body);
}

// Works from status and headers alone, so it serves buffered and streamed reads alike. An absent
// text header becomes "", an absent or unreadable number -1.
GetObjectOutput S3Client::ParseGetOutput(const net::HTTPResponse& resp) {
  GetObjectOutput out;
  out.Status = resp.Status;
  out.ETag = headerOr(resp, "ETag");
  out.VersionID = headerOr(resp, "x-amz-version-id");
  if (auto cl = resp.Headers.Get("Content-Length")) out.ContentLength = parseInt(*cl);
  if (auto cr = resp.Headers.Get("Content-Range")) parseContentRange(*cr, out);
  out.DeleteMarker = headerOr(resp, "x-amz-delete-marker") == "true";
  return out;
}

namespace {
ServiceRequest withGetFields(ServiceRequest req, const GetObjectInput& in) {
  // The bytes as stored: no decoding by the transport, whatever the object's Content-Encoding.
  req.Headers.Set("Accept-Encoding", "identity");
  if (!in.Range.empty()) req.Headers.Set("Range", in.Range);
  if (!in.IfMatch.empty()) req.Headers.Set("If-Match", in.IfMatch);
  if (!in.VersionID.empty()) req.Query.emplace_back("versionId", in.VersionID);
  return req;
}
}  // namespace

base::Expected<S3Client::GetObjectResult> S3Client::GetObject(const base::Context& ctx,
                                                              const GetObjectInput& in) const {
  // Without a key the GET would go to the bucket and ask for a listing instead of an object.
  if (in.Key.empty()) return base::Error("GetObject: empty key", base::ErrorKind::kInvalid);
  TRY_ASSIGN(ServiceRequest req, objectRequest("GetObject", "GET", in.Bucket, in.Key));
  TRY_ASSIGN(net::HTTPResponse resp, transport_.Send(ctx, withGetFields(std::move(req), in)));
  GetObjectResult out{ParseGetOutput(resp), std::move(resp.Body)};
  return out;
}

base::Expected<GetObjectOutput> S3Client::GetObjectStreamed(const base::Context& ctx,
                                                            const GetObjectInput& in,
                                                            const net::BodyOptions& body) const {
  if (in.Key.empty()) return base::Error("GetObject: empty key", base::ErrorKind::kInvalid);
  TRY_ASSIGN(ServiceRequest req, objectRequest("GetObject", "GET", in.Bucket, in.Key));
  TRY_ASSIGN(const net::HTTPResponse resp,
             transport_.Send(ctx, withGetFields(std::move(req), in), &body));
  return ParseGetOutput(resp);
}

base::Expected<void> S3Client::DeleteObject(const base::Context& ctx,
                                            const DeleteObjectInput& in) const {
  // This check matters most here: without a key the DELETE would address the bucket itself.
  if (in.Key.empty()) return base::Error("DeleteObject: empty key", base::ErrorKind::kInvalid);
  TRY_ASSIGN(ServiceRequest req, objectRequest("DeleteObject", "DELETE", in.Bucket, in.Key));
  for (const auto& [name, value] : in.Headers) req.Headers.Set(name, value);
  if (!in.VersionID.empty()) req.Query.emplace_back("versionId", in.VersionID);
  // Only failure is reported; the answer's headers, such as a delete marker or version, are
  // dropped.
  TRY(transport_.Send(ctx, req));
  return {};
}

}  // namespace aws
