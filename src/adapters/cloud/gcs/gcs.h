// The "gcs" adapter as the host sees it: its configuration and its constructor. It empties a
// Cloud Storage bucket (or the part of it under a prefix) into the platform, one record per
// object, and deletes each object once the platform has acknowledged its record, on condition
// that the object is still the generation that was collected.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/expected.h"
#include "base/fields.h"
#include "lib/vrxclient/options.h"
#include "support/utils/adapter.h"

namespace vrx_gcs {

struct GCSConfig {
  vrxclient::ClientOptions ClientOptions;
  std::string BucketName;
  // Empty: the environment's default credentials; "-": none; otherwise a credential's JSON or
  // the path of its file.
  std::string ServiceAccountCreds;
  bool SingleLoad = false;  // one pass, nothing deleted, then the adapter stops
  std::string Prefix;
  int64_t ParallelFetch = 1;  // objects downloaded at once; below 1 means 1

  // client_options, then bucket_name must be set.
  base::Expected<void> Validate() const;
};

base::Expected<utils::Started> NewGCSAdapter(const base::Context& ctx, GCSConfig conf);

}  // namespace vrx_gcs

template <>
inline constexpr auto base::kFields<vrx_gcs::GCSConfig> =
    base::Fields(base::Field("client_options", &vrx_gcs::GCSConfig::ClientOptions),
                 base::Field("bucket_name", &vrx_gcs::GCSConfig::BucketName),
                 base::Field("service_account_creds", &vrx_gcs::GCSConfig::ServiceAccountCreds)
                     .OmitEmpty()
                     .Secret(),
                 base::Field("single_load", &vrx_gcs::GCSConfig::SingleLoad),
                 base::Field("prefix", &vrx_gcs::GCSConfig::Prefix),
                 base::Field("parallel_fetch", &vrx_gcs::GCSConfig::ParallelFetch));
