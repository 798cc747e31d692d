// What a queue notification names: the S3 objects to collect, each with the bucket to read it
// from and, when the notification gives one, the version. S3 event notifications keep their
// objects under Records (version in "versionId"), EventBridge events under detail ("version-id"),
// both also when wrapped as JSON text in another message; any other document holds the bucket
// and the keys at configured paths.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/expected.h"
#include "support/utils/dict.h"

namespace vrx_sqs_files {

inline constexpr base::ErrorId errS3TestEvent{
    "S3 TestEvent control notice retained for queue redrive/DLQ"};

// The notification can never be processed: it stays in the queue for its redrive policy.
struct permanentNotificationError : base::ErrorDetail {};
// The notified object no longer exists: it is completed without a record.
struct absentSourceError : base::ErrorDetail {};
// The object's bytes could not be made into a payload: it is skipped.
struct undecodableFileError : base::ErrorDetail {
  std::string Bucket, Key;
};

// Marks err as one of the kinds above, keeping its text.
template <class Kind>
base::Error Mark(base::Error err, Kind kind = {}) {
  std::string text = err.Text();
  return base::Wrap(std::move(err), std::move(text))
      .WithDetail(std::make_shared<const Kind>(std::move(kind)));
}

struct notifiedObject {
  std::string bucket;
  std::string key;
  std::string versionID;  // empty: the current object
};

struct notificationPaths {
  std::string bucket;      // fixed bucket; empty reads bucketPath
  std::string bucketPath;  // "bucket" by default
  std::string filePath;    // "files/path" by default
};

// Decodes a message body and lists its objects. Fails with errS3TestEvent for S3's test
// notice, and with a permanentNotificationError for a missing or undecodable body and for a
// notification that names no bucket or no object.
base::Expected<std::vector<notifiedObject>> ParseNotification(
    const std::optional<std::string>& body, const notificationPaths& paths);

// The objects at filePath; `bucket` is the notification's bucket and `buckets` every bucket
// name found at the bucket path (empty when the bucket is fixed).
std::vector<notifiedObject> notificationObjects(const utils::Dict& doc, std::string_view filePath,
                                                const std::string& bucket,
                                                const std::vector<std::string>& buckets);

}  // namespace vrx_sqs_files
