#include "adapters/cloud/s3/region.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "lib/aws/s3.h"

namespace vrx_s3 {

base::Expected<std::string> getRegion(const base::Context& ctx, const aws::Config& conf,
                                      const std::string& bucket) {
  auto lookup = [&](const std::string& hint) -> base::Expected<std::string> {
    TRY_ASSIGN(auto client, aws::S3Client::New(conf.WithRegion(hint)));
    TRY_ASSIGN(std::string region, client->GetBucketRegion(ctx, bucket, hint));
    return region.empty() ? hint : region;
  };
  auto commercial = lookup("us-east-1");
  if (commercial) return commercial;
  if (commercial.error().Is(base::ErrorKind::kInvalid) || ctx.Done()) {
    return std::move(commercial).error();
  }
  // Also when the commercial partition says the bucket does not exist: a GovCloud bucket is
  // unknown there, so only GovCloud can tell.
  auto gov = lookup("us-gov-west-1");
  if (gov) return gov;
  base::Error both = base::Join({gov.error(), commercial.error()});
  both = base::Wrap(both, fmt::format("govcloud region: {}, commercial region: {}", gov.error(),
                                      commercial.error()));
  return base::Wrap(both,
                    fmt::format("bucket {} not found in commercial or GovCloud partitions: {}",
                                base::Quote(bucket), both));
}

}  // namespace vrx_s3
