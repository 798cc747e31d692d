// Where a bucket lives: asked of the commercial partition, then of GovCloud.
#pragma once

#include <string>

#include "base/context.h"
#include "base/expected.h"
#include "lib/aws/config.h"

namespace vrx_s3 {

// The bucket's region ("us-east-1" or "us-gov-west-1" when the answer names none). When both
// partitions fail, the error names both answers, GovCloud's first.
base::Expected<std::string> getRegion(const base::Context& ctx, const aws::Config& conf,
                                      const std::string& bucket);

}  // namespace vrx_s3
