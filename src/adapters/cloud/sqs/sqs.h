// The "sqs" adapter as the host sees it: its configuration and its constructor. It ships the
// body of every message of one SQS queue as a text record and deletes a message only once
// the platform has acknowledged its record.
#pragma once

#include <string>

#include "base/context.h"
#include "base/expected.h"
#include "base/fields.h"
#include "lib/vrxclient/options.h"
#include "support/utils/adapter.h"

namespace vrx_sqs {

struct SQSConfig {
  vrxclient::ClientOptions ClientOptions;
  std::string AccessKey;
  std::string SecretKey;
  std::string QueueURL;
  std::string Region;

  // client_options, then access_key, secret_key, region and queue_url must be set.
  base::Expected<void> Validate() const;
};

base::Expected<utils::Started> NewSQSAdapter(const base::Context& ctx, SQSConfig conf);

}  // namespace vrx_sqs

template <>
inline constexpr auto base::kFields<vrx_sqs::SQSConfig> =
    base::Fields(base::Field("client_options", &vrx_sqs::SQSConfig::ClientOptions),
                 base::Field("access_key", &vrx_sqs::SQSConfig::AccessKey),
                 base::Field("secret_key", &vrx_sqs::SQSConfig::SecretKey).OmitEmpty().Secret(),
                 base::Field("queue_url", &vrx_sqs::SQSConfig::QueueURL),
                 base::Field("region", &vrx_sqs::SQSConfig::Region));
