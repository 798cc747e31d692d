// How the "sqs-files" adapter reads one notified object: the download client of the object's
// bucket (its region looked up once, at most 64 buckets kept), the read of the notified
// version with a back-off for buckets that deny version reads, and the classification of what
// went wrong: an absent object is completed, an undecodable one skipped, anything else fails
// the batch.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/expected.h"
#include "lib/aws/config.h"
#include "lib/aws/s3.h"
#include "support/utils/payload.h"

namespace vrx_sqs_files {

struct bucketReader {
  std::unique_ptr<aws::S3Client> client;
  std::unique_ptr<aws::Downloader> downloader;
};

// true when the failure is a refusal for lack of rights to the object (or its version).
bool s3AccessDenied(const base::Error& err);
// true when the failure says the object is gone: a 404, or one of `codes` from the service.
bool sourceIsAbsent(const base::Error& err, std::initializer_list<std::string_view> codes);

class objectReader {
 public:
  objectReader(aws::Config conf, std::function<void(const std::string&)> warning,
               base::Clock& clock = base::Clock::Real());

  // The reader of a bucket, made on first use. One lookup at a time in the whole adapter.
  base::Expected<std::shared_ptr<bucketReader>> downloaderForBucket(const base::Context& ctx,
                                                                    const std::string& bucket);

  // The object's payload; an absentSourceError when it is gone, an undecodableFileError when
  // it cannot be prepared.
  base::Expected<utils::BundleData> read(const base::Context& ctx, const bucketReader& reader,
                                         const std::string& bucket, const std::string& key,
                                         const std::string& versionID);

  // Two flags: read the version, and this read is the probe after a back-off.
  std::pair<bool, bool> startVersionRead(const std::string& bucket);
  void finishVersionRead(const std::string& bucket, bool probe, bool denied);

 private:
  struct versionReadBackoff {
    base::Instant retryAt;
    bool probing = false;
  };

  aws::Config conf_;
  std::function<void(const std::string&)> warning_;
  base::Clock& clock_;
  base::Duration versionRetryInterval_ = std::chrono::hours(1);

  std::mutex sourceInit_;  // guards bucketDownloaders_ and serialises lookups
  std::condition_variable sourceInitCv_;
  bool sourceBusy_ = false;
  std::map<std::string, std::shared_ptr<bucketReader>> bucketDownloaders_;

  std::mutex versionBackoffMu_;
  std::map<std::string, versionReadBackoff> versionBackoff_;
  std::once_flag warnVersionDenied_;
};

}  // namespace vrx_sqs_files
