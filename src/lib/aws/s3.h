// Our S3 client over REST and XML: bucket-region lookup, paged listing, object reads (whole or
// by range, conditional on an entity tag), deletion with extra headers, and a downloader that
// fetches an object in ranged parts, several at once, into one buffer.
//
// Keys are escaped once, byte by byte, with their slashes and dot segments kept as they are;
// buckets are checked before they enter a host name or a path (endpoints.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/expected.h"
#include "lib/aws/config.h"
#include "lib/aws/transport.h"
#include "net/http_client.h"

namespace aws {

struct ListObjectsV2Input {
  std::string Bucket;
  std::string Prefix;
  std::string ContinuationToken;
  int MaxKeys = 0;  // 0: the service's default (1000)
};

struct S3Object {
  std::string Key;
  int64_t Size = 0;
  std::string ETag;  // as listed, quotes included; empty when the listing gave none
};

struct ListObjectsV2Output {
  std::vector<S3Object> Contents;
  bool IsTruncated = false;
  std::string NextContinuationToken;
};

struct GetObjectInput {
  std::string Bucket;
  std::string Key;
  std::string VersionID;
  std::string Range;    // "bytes=0-99"; empty for the whole object
  std::string IfMatch;  // an entity tag; empty for none
};

// What a GET answered, body aside. ETag and VersionID are exactly as the headers gave them.
struct GetObjectOutput {
  int Status = 0;
  std::string ETag;
  std::string VersionID;
  int64_t ContentLength = -1;
  // From "Content-Range: bytes a-b/total"; -1 when absent or "*".
  int64_t RangeStart = -1, RangeEnd = -1, TotalSize = -1;
  bool DeleteMarker = false;
};

struct DeleteObjectInput {
  std::string Bucket;
  std::string Key;
  std::string VersionID;
  net::HeaderList Headers;  // sent as they are, e.g. If-Match
};

class S3Client {
 public:
  // Fails with kInvalid for a region that cannot name a host.
  static base::Expected<std::unique_ptr<S3Client>> New(Config config);

  const Config& GetConfig() const { return transport_.GetConfig(); }

  // The bucket's region, asked of the region `hint`'s endpoint with a HEAD of the bucket: the
  // answer's x-amz-bucket-region names it whatever the status. Without that header the
  // answer's error (code "NotFound" for a missing bucket) is returned.
  base::Expected<std::string> GetBucketRegion(const base::Context& ctx, const std::string& bucket,
                                              const std::string& hint) const;

  base::Expected<ListObjectsV2Output> ListObjectsV2(const base::Context& ctx,
                                                    const ListObjectsV2Input& in) const;

  // The object (or the range) whole in memory. A body shorter than announced is an error.
  struct GetObjectResult {
    GetObjectOutput Output;
    std::string Body;
  };
  base::Expected<GetObjectResult> GetObject(const base::Context& ctx,
                                            const GetObjectInput& in) const;

  // One GET whose body goes to `body` (see Transport::Send); `head` receives the answer's
  // fields before any byte.
  base::Expected<GetObjectOutput> GetObjectStreamed(const base::Context& ctx,
                                                    const GetObjectInput& in,
                                                    const net::BodyOptions& body) const;

  base::Expected<void> DeleteObject(const base::Context& ctx, const DeleteObjectInput& in) const;

  // Reads the head fields of a GET answer.
  static GetObjectOutput ParseGetOutput(const net::HTTPResponse& resp);

 private:
  explicit S3Client(Transport t) : transport_(std::move(t)) {}
  base::Expected<ServiceRequest> objectRequest(std::string op, std::string method,
                                               const std::string& bucket,
                                               const std::string& key) const;
  Transport transport_;
};

// What a downloader's caller may watch of each part request.
struct PartHooks {
  // When a part request has its answer (any status), with the answer's head.
  std::function<void(const net::HTTPResponse& head)> OnPartResponse;
  // After a part's answer is read: the part's failure, or its decoded output. An error
  // returned here fails that part, and with it the download.
  std::function<base::Expected<void>(const base::Expected<GetObjectOutput>& part)> OnPartDecoded;
};

struct DownloadResult {
  std::string Data;
  int64_t BytesWritten = 0;
  GetObjectOutput First;  // the first part's head
};

inline constexpr base::ErrorId ErrObjectChanged{"object changed during download"};

// Fetches an object in ranged parts of PartSize, up to Concurrency at once, into one buffer
// sized once from the first part's Content-Range. Every later part is asked with If-Match on
// the first part's entity tag (unless the caller set one), and must carry the same entity tag
// and version, so a replaced object fails with ErrObjectChanged instead of arriving mixed. An
// empty object answered with 416 to the first range is a download of 0 bytes.
class Downloader {
 public:
  explicit Downloader(const S3Client& client, int64_t partSize = 5 << 20, int concurrency = 5)
      : client_(client), partSize_(partSize), concurrency_(concurrency) {}

  // Refuses, before allocating, an object that the store says is larger than this.
  void SetMaxSize(int64_t bytes) { maxSize_ = bytes; }

  base::Expected<DownloadResult> Download(const base::Context& ctx, const GetObjectInput& in,
                                          const PartHooks& hooks = {}) const;

 private:
  const S3Client& client_;
  int64_t partSize_;
  int concurrency_;
  int64_t maxSize_ = -1;
};

}  // namespace aws
