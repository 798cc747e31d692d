// The "azure_event_hub" adapter as the host sees it: its configuration and its constructor. It
// reads every partition of one event hub through the consumer group "$Default", from each
// partition's latest event, and ships every event's body as a text record.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/expected.h"
#include "base/fields.h"
#include "lib/vrxclient/options.h"
#include "support/utils/adapter.h"
#include "support/utils/client_view.h"

namespace vrx_azure_event_hub {

struct EventHubConfig {
  vrxclient::ClientOptions ClientOptions;
  std::string ConnectionString;

  // client_options, then connection_string must be set.
  base::Expected<void> Validate() const;
};

base::Expected<utils::Started> NewEventHubAdapter(const base::Context& ctx, EventHubConfig conf);

// The same over a client already made, timing its intervals and failure episodes on `clock`
// (tests hand in a recording client and a fake clock). The adapter owns the client.
base::Expected<utils::Started> StartEventHubAdapter(EventHubConfig conf,
                                                    std::unique_ptr<utils::TrackedSink> client,
                                                    base::Clock& clock);

// What identifies the source: the namespace host, the hub and the consumer group. Fails as
// the connection string's parser does, or when the hub is not named.
base::Expected<std::array<uint8_t, 32>> SourceFingerprint(std::string_view connectionString);

// 1 to 1024 bytes of UTF-8 without control characters.
bool ValidPartition(std::string_view id);
// A decimal offset of 1 to 19 digits that fits int64, a sequence of 0 or more and an enqueued
// time after the epoch.
bool ValidPosition(std::string_view offset, int64_t sequence, int64_t enqueuedNanos);

}  // namespace vrx_azure_event_hub

template <>
inline constexpr auto base::kFields<vrx_azure_event_hub::EventHubConfig> = base::Fields(
    base::Field("client_options", &vrx_azure_event_hub::EventHubConfig::ClientOptions),
    base::Field("connection_string", &vrx_azure_event_hub::EventHubConfig::ConnectionString)
        .Secret());
