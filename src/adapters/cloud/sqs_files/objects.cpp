/*
 * Provides the per-bucket download clients and the read of a single object, and decides what a
 * failed read means. A caller first gets a reader from downloaderForBucket and then passes it to
 * read, which may run on several threads at once. Two independent locks protect the shared state:
 * one for the map of readers, one for the version back-off. Neither is held during a network call.
 */
#include "adapters/cloud/sqs_files/objects.h"

#include <fmt/format.h>

#include <atomic>

#include "adapters/cloud/sqs_files/notification.h"
#include "base/strings.h"
#include "lib/aws/errors.h"

namespace vrx_sqs_files {
namespace {

using namespace std::chrono_literals;

constexpr base::Duration kRegionLookupLimit = 5s;
// A further bucket pushes one entry out of the map before it is added.
constexpr size_t kMaxBucketReaders = 64;

}  // namespace

bool s3AccessDenied(const base::Error& err) {
  const std::string_view code = aws::ErrorCode(err);
  // A 403 whose error code is SerializationError carries no usable service code, so the status
  // decides.
  return code == "Forbidden" || code == "AccessDenied" ||
         (code == "SerializationError" && err.Status() == 403);
}

bool sourceIsAbsent(const base::Error& err, std::initializer_list<std::string_view> codes) {
  // A cancelled or timed-out request tells nothing about the object, so it must not complete a
  // notification.
  if (err.Is(base::ErrorKind::kCancelled) || err.Is(base::ErrorKind::kTimeout)) return false;
  const std::string_view code = aws::ErrorCode(err);
  // NoSuchBucket comes with a 404 too; without this line a missing bucket would pass for a missing
  // object.
  if (code == "AccessDenied" || code == "Forbidden" || code == "NoSuchBucket") return false;
  // A known status settles the matter alone. The listed codes count only for service errors that
  // carry no status.
  if (err.Status() != 0) return err.Status() == 404;
  if (aws::AsServiceError(err) == nullptr) return false;
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

objectReader::objectReader(aws::Config conf, std::function<void(const std::string&)> warning,
                           base::Clock& clock)
    : conf_(std::move(conf)), warning_(std::move(warning)), clock_(clock) {}

base::Expected<std::shared_ptr<bucketReader>> objectReader::downloaderForBucket(
    const base::Context& ctx, const std::string& bucket) {
  std::unique_lock lock(sourceInit_);
  // The flag, not the mutex, marks a lookup in progress, so a waiting caller can still leave when
  // its context ends. The map is searched after the wait because the finished lookup may have been
  // for this bucket.
  if (!ctx.Wait(sourceInitCv_, lock, [&] { return !sourceBusy_; })) return *ctx.Err();
  if (auto it = bucketDownloaders_.find(bucket); it != bucketDownloaders_.end()) {
    return it->second;
  }
  sourceBusy_ = true;
  lock.unlock();
  // Run as a function of its own so that each early return inside still reaches the code below
  // that clears the busy flag; a flag left set would block later callers.
  auto made = [&]() -> base::Expected<std::shared_ptr<bucketReader>> {
    auto lookupClient = aws::S3Client::New(conf_.WithRegion("us-east-1"));
    if (!lookupClient) return base::Wrapf(lookupClient.error(), "s3.NewSession: {}");
    base::Context limited = ctx.WithTimeout(kRegionLookupLimit);
    auto region = (*lookupClient)->GetBucketRegion(limited, bucket, "us-east-1");
    // The caller's own end is reported first; after it, an expired limit can only mean that the
    // lookup took too long.
    if (ctx.Done()) return *ctx.Err();
    if (!region) {
      if (limited.Done()) return base::Wrapf(*limited.Err(), "s3.Region: {}");
      return base::Wrap(region.error(), fmt::format("s3.Region for bucket {}: {}",
                                                    base::Quote(bucket), region.error()));
    }
    auto client = aws::S3Client::New(conf_.WithRegion(region->empty() ? "us-east-1" : *region));
    if (!client) return base::Wrapf(client.error(), "s3.NewSession: {}");
    auto reader = std::make_shared<bucketReader>();
    reader->client = std::move(*client);
    reader->downloader = std::make_unique<aws::Downloader>(*reader->client);
    return reader;
  }();
  lock.lock();
  sourceBusy_ = false;
  // Every waiter: one that finds its bucket's reader made returns without waking the next.
  sourceInitCv_.notify_all();
  // Failures are not stored, so the next caller for this bucket looks it up again.
  if (!made) return made;
  if (bucketDownloaders_.size() >= kMaxBucketReaders) {
    // Drops the first bucket by name, not the oldest. Reads in progress keep their reader through
    // the shared_ptr.
    bucketDownloaders_.erase(bucketDownloaders_.begin());
  }
  bucketDownloaders_[bucket] = *made;
  return made;
}

// No entry means version reads are allowed. After a denial they are refused until retryAt, then
// one caller gets {true, true} as the probe while others keep getting {false, false} until it
// finishes.
std::pair<bool, bool> objectReader::startVersionRead(const std::string& bucket) {
  std::lock_guard lock(versionBackoffMu_);
  auto it = versionBackoff_.find(bucket);
  if (it == versionBackoff_.end()) return {true, false};
  if (it->second.probing || clock_.Steady() < it->second.retryAt) return {false, false};
  it->second.probing = true;
  return {true, true};
}

void objectReader::finishVersionRead(const std::string& bucket, bool probe, bool denied) {
  std::lock_guard lock(versionBackoffMu_);
  auto it = versionBackoff_.find(bucket);
  if (!denied) {
    if (it != versionBackoff_.end()) versionBackoff_.erase(it);
    return;
  }
  // Only the first denial or a failed probe sets the time. If two reads start together and are
  // denied at 10:00 and 10:05, the retry stays at 11:00.
  if (it == versionBackoff_.end() || probe) {
    versionBackoff_[bucket] = {base::SatAdd(clock_.Steady(), versionRetryInterval_), false};
  }
}

base::Expected<utils::BundleData> objectReader::read(const base::Context& ctx,
                                                     const bucketReader& reader,
                                                     const std::string& bucket,
                                                     const std::string& key,
                                                     const std::string& versionID) {
  aws::GetObjectInput in{bucket, key, "", "", ""};
  bool readVersion = false, probe = false;
  if (!versionID.empty()) std::tie(readVersion, probe) = startVersionRead(bucket);
  auto deleteMarker = std::make_shared<std::atomic<bool>>(false);
  aws::PartHooks hooks;
  if (readVersion) {
    in.VersionID = versionID;
    hooks.OnPartResponse = [deleteMarker](const net::HTTPResponse& head) {
      // S3 answers a read of a version that is a delete marker with 405, which sourceIsAbsent does
      // not count as absent, so the header is noted here.
      if (head.Status == 405 && head.Headers.Get("x-amz-delete-marker").value_or("") == "true") {
        deleteMarker->store(true);
      }
    };
  }
  auto got = reader.downloader->Download(ctx, in, hooks);
  const bool denied = readVersion && !got && s3AccessDenied(got.error());
  // A probe must be finished whatever its outcome, or its entry would stay marked as probing and
  // version reads of the bucket would remain off.
  if (probe || denied) finishVersionRead(bucket, probe, denied);
  // Reads the current object instead, within the same call, so the denial alone does not fail the
  // notification.
  if (denied && !ctx.Done()) {
    std::call_once(warnVersionDenied_, [&] {
      if (warning_) {
        warning_(
            "S3 denied access to a notified object version. Using current objects for that "
            "bucket until the adapter retries version access. Grant s3:GetObjectVersion to read "
            "notified versions and check any encryption key permissions.");
      }
    });
    in.VersionID.clear();
    deleteMarker->store(false);
    got = reader.downloader->Download(ctx, in);
  }
  // Checked before the error is classified, so an ended context is never taken for an absent
  // object.
  if (ctx.Done()) return *ctx.Err();
  if (!got) {
    if (deleteMarker->load() || sourceIsAbsent(got.error(), {"NoSuchKey", "NotFound"})) {
      return Mark<absentSourceError>(got.error());
    }
    return got.error();
  }
  auto prepared = utils::PrepareBundleData(ctx, key, std::move(got->Data));
  if (ctx.Done()) return *ctx.Err();
  if (!prepared) {
    // Running out of memory, or a codec this build cannot read (LZO), says nothing about the
    // object: the batch fails and the notification comes back, instead of being deleted as
    // undecodable.
    if (prepared.error().Is(base::ErrorKind::kOutOfMemory) ||
        prepared.error().Is(base::ErrorKind::kUnsupported)) {
      return prepared.error();
    }
    undecodableFileError kind;
    kind.Bucket = bucket;
    kind.Key = key;
    return Mark(prepared.error(), std::move(kind));
  }
  return prepared;
}

}  // namespace vrx_sqs_files
