// The "pubsub" adapter as the host sees it: its configuration and its constructor. It receives
// the messages of one Pub/Sub subscription, ships each message's data as one text record and
// acknowledges a message to Pub/Sub only once the platform has acknowledged its record; a
// message that cannot be shipped, or whose record is not acknowledged within an hour, is
// negatively acknowledged so that Pub/Sub delivers it again.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/expected.h"
#include "base/fields.h"
#include "lib/vrxclient/options.h"
#include "support/utils/adapter.h"

namespace vrx_pubsub {

struct PubSubConfig {
  vrxclient::ClientOptions ClientOptions;
  std::string SubName;
  std::string ProjectName;
  // Empty: the environment's default credentials; "-": none; otherwise a credential's JSON or
  // the path of its file.
  std::string ServiceAccountCreds;
  // Bytes of messages held outstanding at once; 0 for the default, negative for no limit.
  int64_t MaxPSBuffer = 0;

  // client_options, then sub_name, project_name and service_account_creds must be set.
  base::Expected<void> Validate() const;
};

base::Expected<utils::Started> NewPubSubAdapter(const base::Context& ctx, PubSubConfig conf);

}  // namespace vrx_pubsub

template <>
inline constexpr auto base::kFields<vrx_pubsub::PubSubConfig> = base::Fields(
    base::Field("client_options", &vrx_pubsub::PubSubConfig::ClientOptions),
    base::Field("sub_name", &vrx_pubsub::PubSubConfig::SubName),
    base::Field("project_name", &vrx_pubsub::PubSubConfig::ProjectName),
    base::Field("service_account_creds", &vrx_pubsub::PubSubConfig::ServiceAccountCreds)
        .OmitEmpty()
        .Secret(),
    base::Field("max_ps_buffer", &vrx_pubsub::PubSubConfig::MaxPSBuffer).OmitEmpty());
