/*
 * Decodes a message body, settles on a default bucket and turns the configured file path into a
 * list of objects. ParseNotification is the entry: it sorts out bodies that cannot be used, then
 * passes the document to notificationObjects. The ending of the file path decides whether records
 * are read one by one, with their own bucket and version, or keys are simply collected for the
 * default bucket.
 */
#include "adapters/cloud/sqs_files/notification.h"

#include <algorithm>

#include "base/strings.h"
#include "support/utils/dict_path.h"

namespace vrx_sqs_files {
namespace {

// Gives one leading slash, no trailing slash and no empty segments, so the suffix tests below work
// however the path was typed: "Records//s3/object/key/" becomes "/Records/s3/object/key", and an
// empty path becomes "/".
std::string normalisePath(std::string_view path) {
  std::string out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) {
      out += '/';
      out += path.substr(i, j - i);
    }
    i = j + 1;
  }
  return out.empty() ? "/" : out;
}
}  // namespace

std::vector<notifiedObject> notificationObjects(const utils::Dict& doc, std::string_view filePath,
                                                const std::string& bucket,
                                                const std::vector<std::string>& buckets) {
  std::vector<notifiedObject> out;
  const std::string path = normalisePath(filePath);
  std::string versionMember;
  if (path.ends_with("/s3/object/key")) {
    versionMember = "versionId";
  } else if (path.ends_with("/detail/object/key")) {
    versionMember = "version-id";
  } else {
    for (auto& key : doc.ExpandableFindString(filePath)) out.push_back({bucket, key, ""});
    return out;
  }
  // Cuts the last two segments: "/Records/s3/object/key" leaves "/Records/s3", the level that
  // holds bucket and object side by side.
  const std::string parent = path.substr(0, path.size() - std::string_view("/object/key").size());
  for (const base::Value& v : utils::MakeExpandableExtractorForOpaque(parent, true)(doc)) {
    utils::Dict wrapper;
    wrapper["source"] = v;
    auto [source, hasSource] = wrapper.GetDict("source");
    auto [object, hasObject] = source.GetDict("object");
    auto [key, hasKey] = object.GetString("key");
    // A record without the plain nested form is searched for keys instead; those get the default
    // bucket and no version.
    if (!hasSource || !hasObject || !hasKey) {
      for (auto& k : wrapper.ExpandableFindString("source/object/key"))
        out.push_back({bucket, k, ""});
      continue;
    }
    std::string own;
    if (auto [b, hasBucket] = source.GetDict("bucket"); hasBucket) {
      if (auto [name, hasName] = b.GetString("name"); hasName) own = name;
    }
    notifiedObject obj{bucket, key, ""};
    // A record of another bucket is read from its own bucket when the notification names that
    // bucket too; reading it from the first bucket would ship the wrong object, or complete a
    // notification whose object was never collected.
    const bool named = own == bucket || (!own.empty() && std::find(buckets.begin(), buckets.end(),
                                                                   own) != buckets.end());
    // Otherwise the object keeps the default bucket and no version, as a version ID means nothing
    // in another bucket. With a fixed bucket "a" the list is empty, so a record naming "b" is read
    // from "a" as its current object.
    if (named) {
      obj.bucket = own;
      if (auto [ver, hasVer] = object.GetString(versionMember); hasVer) obj.versionID = ver;
    }
    out.push_back(std::move(obj));
  }
  return out;
}

base::Expected<std::vector<notifiedObject>> ParseNotification(
    const std::optional<std::string>& body, const notificationPaths& paths) {
  if (!body) return Mark<permanentNotificationError>(base::Error("missing notification body"));
  utils::Dict doc;
  if (auto ok = doc.UnmarshalJSON(*body); !ok) {
    return Mark<permanentNotificationError>(std::move(ok).error());
  }
  // Tested before the bucket and file checks, which would otherwise report this notice as a
  // notification with missing parts.
  if (doc.find("Records") == doc.end() && doc.ExpandableFindOneString("Event") == "s3:TestEvent") {
    if (auto [service, found] = doc.GetString("Service"); found && service == "Amazon S3") {
      return base::Error(errS3TestEvent);
    }
  }
  std::vector<std::string> buckets;
  std::string bucket = paths.bucket;
  // A fixed bucket leaves the list empty; otherwise the first name found becomes the default for
  // records that name none.
  if (bucket.empty()) {
    buckets = doc.ExpandableFindString(paths.bucketPath);
    if (!buckets.empty()) bucket = buckets.front();
  }
  std::vector<notifiedObject> objects;
  if (!bucket.empty()) objects = notificationObjects(doc, paths.filePath, bucket, buckets);
  if (bucket.empty() || objects.empty()) {
    return Mark<permanentNotificationError>(base::Error("notification missing bucket or files"));
  }
  return objects;
}

}  // namespace vrx_sqs_files
