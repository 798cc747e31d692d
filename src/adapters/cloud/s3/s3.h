// The "s3" adapter as the host sees it: its configuration and its constructor. It empties a
// bucket (or the part of it under a prefix) into the platform, one record per object, and
// deletes each object once the platform has acknowledged its record.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/expected.h"
#include "base/fields.h"
#include "lib/vrxclient/options.h"
#include "support/utils/adapter.h"

namespace vrx_s3 {

struct S3Config {
  vrxclient::ClientOptions ClientOptions;
  std::string BucketName;
  std::string AccessKey;
  std::string SecretKey;
  bool SingleLoad = false;  // one pass, nothing deleted, then the adapter stops
  std::string Prefix;
  int64_t ParallelFetch = 1;  // objects downloaded at once; below 1 means 1
  std::string Region;         // empty: looked up from the bucket

  // client_options, then bucket_name, access_key and secret_key must be set.
  base::Expected<void> Validate() const;
};

base::Expected<utils::Started> NewS3Adapter(const base::Context& ctx, S3Config conf);

}  // namespace vrx_s3

template <>
inline constexpr auto base::kFields<vrx_s3::S3Config> =
    base::Fields(base::Field("client_options", &vrx_s3::S3Config::ClientOptions),
                 base::Field("bucket_name", &vrx_s3::S3Config::BucketName),
                 base::Field("access_key", &vrx_s3::S3Config::AccessKey),
                 base::Field("secret_key", &vrx_s3::S3Config::SecretKey).OmitEmpty().Secret(),
                 base::Field("single_load", &vrx_s3::S3Config::SingleLoad),
                 base::Field("prefix", &vrx_s3::S3Config::Prefix),
                 base::Field("parallel_fetch", &vrx_s3::S3Config::ParallelFetch),
                 base::Field("region", &vrx_s3::S3Config::Region));
