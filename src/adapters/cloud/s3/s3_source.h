// The bucket as the drainer sees it: listing pages, downloads that check the object stayed
// the same throughout, and deletions under the downloaded entity tag with a plain deletion as
// the fallback where the store does not support the condition.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "base/context.h"
#include "lib/aws/s3.h"
#include "lib/vrxclient/options.h"
#include "support/bucketdrain/drainer.h"

namespace vrx_s3 {

// The store refuses the If-Match condition itself (as opposed to the object not matching it).
bool unsupportedConditionalDelete(const base::Error& err);
// The deletion failed, but the object is gone or was replaced after its download: done.
bool objectDeleteRace(const base::Error& err);

inline constexpr char kIdentityChanged[] = "downloaded object identity missing or changed";

class S3Source final : public bucketdrain::Source {
 public:
  S3Source(const base::Context& ctx, std::unique_ptr<aws::S3Client> client, std::string bucket,
           std::string prefix, std::string region, vrxclient::ClientOptions logs);

  base::Expected<bucketdrain::Page> List(const std::string& token) override;
  base::Expected<bucketdrain::Fetched> Fetch(const bucketdrain::Object& obj) override;
  base::Expected<void> Remove(const bucketdrain::Object& obj,
                              const std::string& identity) override {
    return deleteDeliveredObject(obj.Name, identity);
  }
  bool DeleteRace(const base::Error& err) const override { return objectDeleteRace(err); }
  void AfterDeletes() override { warnDeleteCompatibilityFallbacks(); }

 private:
  base::Expected<void> deleteDeliveredObject(const std::string& key, const std::string& etag);
  void warnDeleteCompatibilityFallbacks();

  base::Context ctx_;  // the host's: deletions
  std::unique_ptr<aws::S3Client> client_;
  aws::Downloader downloader_;
  std::string bucket_, prefix_, region_;
  vrxclient::ClientOptions logs_;
  std::atomic<uint64_t> conditionalDeleteFallbacks_{0};
  uint64_t warnedDeleteFallbacks_ = 0;
};

}  // namespace vrx_s3
