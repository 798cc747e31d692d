#include "adapters/cloud/s3/s3_source.h"

#include <fmt/format.h>

#include <mutex>

#include "base/strings.h"
#include "lib/aws/errors.h"
#include "support/utils/logger.h"

namespace vrx_s3 {

bool unsupportedConditionalDelete(const base::Error& err) {
  const int status = err.Status();
  if (status != 0) {
    if (status == 501) return true;
    if (status != 400 && status != 405 && status != 422) return false;
  }
  const aws::ServiceError* se = aws::AsServiceError(err);
  if (se == nullptr || se->Code.empty()) return false;
  const std::string& code = se->Code;
  if (code == "NotImplemented") return true;
  std::string msg = base::ToLower(se->Message);
  for (std::string_view spelling : {"if-match", "if_match", "if match"}) {
    for (size_t at = msg.find(spelling); at != std::string::npos; at = msg.find(spelling, at)) {
      msg.replace(at, spelling.size(), "ifmatch");
    }
  }
  auto has = [&](std::string_view s) { return msg.find(s) != std::string::npos; };
  if (!has("ifmatch") && !has("conditional delete") && !has("conditional requests")) return false;
  for (std::string_view c : {"NotSupported", "UnsupportedHeader", "UnsupportedHeaders",
                             "UnsupportedFeature", "UnsupportedOperation"}) {
    if (code == c) return true;
  }
  if (code == "InvalidRequest" || code == "InvalidArgument") {
    for (std::string_view s : {"not implemented", "not supported", "unsupported",
                               "does not support", "unknown header", "unrecognized header"}) {
      if (has(s)) return true;
    }
  }
  return false;
}

bool objectDeleteRace(const base::Error& err) {
  if (err.Status() == 404 || err.Status() == 412) return true;
  const std::string_view code = aws::ErrorCode(err);
  return code == "NotFound" || code == "NoSuchKey" || code == "PreconditionFailed";
}

S3Source::S3Source(const base::Context& ctx, std::unique_ptr<aws::S3Client> client,
                   std::string bucket, std::string prefix, std::string region,
                   vrxclient::ClientOptions logs)
    : ctx_(ctx),
      client_(std::move(client)),
      downloader_(*client_),
      bucket_(std::move(bucket)),
      prefix_(std::move(prefix)),
      region_(std::move(region)),
      logs_(std::move(logs)) {
  // The listing's size decides what is fetched; a store that answers with more is refused.
  downloader_.SetMaxSize(bucketdrain::kMaxObjectSize);
}

base::Expected<bucketdrain::Page> S3Source::List(const std::string& token) {
  // Listings are not cut short by Close; it waits for them.
  auto out = client_->ListObjectsV2(base::Context(), {bucket_, prefix_, token});
  if (!out) {
    return base::Wrap(out.error(),
                      fmt::format("s3.ListObjectsV2() @ {}: {}", region_, out.error()));
  }
  bucketdrain::Page page;
  page.Objects.reserve(out->Contents.size());
  for (auto& o : out->Contents) {
    page.Objects.push_back({std::move(o.Key), o.Size, std::move(o.ETag)});
  }
  page.More = out->IsTruncated;
  page.Next = out->NextContinuationToken;
  if (page.More && (page.Next.empty() || page.Next == token)) {
    page.NextErr =
        base::Error("s3.ListObjectsV2(): truncated listing has no advancing continuation token");
  }
  return page;
}

base::Expected<bucketdrain::Fetched> S3Source::Fetch(const bucketdrain::Object& obj) {
  aws::GetObjectInput in{bucket_, obj.Name};
  if (obj.Size == 0 && !obj.Tag.empty()) in.IfMatch = obj.Tag;

  // Every part must carry the entity tag and version of the first: parts of two versions of
  // one key are never put together.
  std::mutex mu;
  std::string etag, version;
  bool recorded = false, changed = false, rangeNotSatisfiable = false;
  aws::PartHooks hooks;
  hooks.OnPartResponse = [&](const net::HTTPResponse& head) {
    if (head.Status != 416) return;
    std::lock_guard<std::mutex> lock(mu);
    rangeNotSatisfiable = true;
  };
  hooks.OnPartDecoded =
      [&](const base::Expected<aws::GetObjectOutput>& part) -> base::Expected<void> {
    if (!part) return {};
    std::lock_guard<std::mutex> lock(mu);
    const bool mismatch =
        part->ETag.empty() || (recorded && (part->ETag != etag || part->VersionID != version));
    if (mismatch) {
      changed = true;
      return base::Error(kIdentityChanged);
    }
    if (!recorded) {
      etag = part->ETag;
      version = part->VersionID;
      recorded = true;
    }
    return {};
  };

  // Not cancelled by Close: a download in progress is finished.
  auto got = downloader_.Download(base::Context(), in, hooks);
  std::optional<base::Error> failed;
  if (!got) {
    failed = got.error().Is(aws::ErrObjectChanged) ? base::Error(kIdentityChanged) : got.error();
  } else {
    std::lock_guard<std::mutex> lock(mu);
    if (!recorded && !changed && rangeNotSatisfiable && obj.Size == 0 && got->BytesWritten == 0 &&
        got->Data.empty() && !obj.Tag.empty()) {
      etag = obj.Tag;  // an empty object has no part to read its tag from
    }
    if (changed || etag.empty()) failed = base::Error(kIdentityChanged);
  }
  if (failed) {
    base::Error err = base::Wrap(*failed, fmt::format("s3.Download() @ {}: {}", region_, *failed));
    utils::Logger(logs_).Error(err);
    return err;
  }
  return bucketdrain::Fetched{std::move(got->Data), std::move(etag)};
}

base::Expected<void> S3Source::deleteDeliveredObject(const std::string& key,
                                                     const std::string& etag) {
  if (etag.empty()) return base::Error("cannot delete object without downloaded identity");
  aws::DeleteObjectInput in{bucket_, key};
  in.Headers.Set("If-Match", etag);
  auto done = client_->DeleteObject(ctx_, in);
  if (done || !unsupportedConditionalDelete(done.error())) return done;
  // The store cannot make the deletion conditional: delete the key as it is, and say so.
  conditionalDeleteFallbacks_++;
  in.Headers = {};
  return client_->DeleteObject(ctx_, in);
}

void S3Source::warnDeleteCompatibilityFallbacks() {
  const uint64_t total = conditionalDeleteFallbacks_.load();
  if (total == warnedDeleteFallbacks_) return;
  const uint64_t count = total - warnedDeleteFallbacks_;
  warnedDeleteFallbacks_ = total;
  utils::Logger(logs_).Warn(fmt::format(
      "s3: conditional DELETE unsupported; unconditional key DELETE compatibility fallback "
      "count={} total={} after confirmed delivery; replacement protection is reduced",
      count, total));
}

}  // namespace vrx_s3
