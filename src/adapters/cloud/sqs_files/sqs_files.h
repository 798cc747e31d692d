// The "sqs-files" adapter as the host sees it: its configuration and its constructor. It reads
// notifications from an SQS queue, downloads every S3 object they name and ships each object
// as one record; a notification is deleted only once every record made from its objects is
// acknowledged, and one that can never be processed is left for the queue's redrive policy.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/expected.h"
#include "base/fields.h"
#include "lib/vrxclient/options.h"
#include "support/utils/adapter.h"

namespace vrx_sqs_files {

struct SQSFilesConfig {
  vrxclient::ClientOptions ClientOptions;
  std::string AccessKey;
  std::string SecretKey;
  std::string QueueURL;
  std::string Region;
  int64_t ParallelFetch = 1;  // objects worked on at once in the whole adapter; below 1 means 1
  std::string BucketPath;     // "bucket" when empty
  std::string FilePath;       // "files/path" when empty
  bool IsDecodeObjectKey = false;  // keys are query-escaped ("+" a blank, "%20" a blank)
  std::string Bucket;              // a fixed bucket; bucket_path is then not read

  // client_options, then access_key, secret_key, region and queue_url must be set.
  base::Expected<void> Validate() const;
};

base::Expected<utils::Started> NewSQSFilesAdapter(const base::Context& ctx, SQSFilesConfig conf);

}  // namespace vrx_sqs_files

template <>
inline constexpr auto base::kFields<vrx_sqs_files::SQSFilesConfig> = base::Fields(
    base::Field("client_options", &vrx_sqs_files::SQSFilesConfig::ClientOptions),
    base::Field("access_key", &vrx_sqs_files::SQSFilesConfig::AccessKey),
    base::Field("secret_key", &vrx_sqs_files::SQSFilesConfig::SecretKey).OmitEmpty().Secret(),
    base::Field("queue_url", &vrx_sqs_files::SQSFilesConfig::QueueURL),
    base::Field("region", &vrx_sqs_files::SQSFilesConfig::Region),
    base::Field("parallel_fetch", &vrx_sqs_files::SQSFilesConfig::ParallelFetch),
    base::Field("bucket_path", &vrx_sqs_files::SQSFilesConfig::BucketPath).OmitEmpty(),
    base::Field("file_path", &vrx_sqs_files::SQSFilesConfig::FilePath).OmitEmpty(),
    base::Field("is_decode_object_key", &vrx_sqs_files::SQSFilesConfig::IsDecodeObjectKey)
        .OmitEmpty(),
    base::Field("bucket", &vrx_sqs_files::SQSFilesConfig::Bucket).OmitEmpty());
