// The "ms_graph" adapter as the host sees it: its configuration and its constructor. It reads
// any Graph collection whose items carry an "id" and a timestamp, from a watermark kept in
// memory, and ships every item once as a JSON record.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/expected.h"
#include "base/fields.h"
#include "lib/vrxclient/options.h"
#include "support/utils/adapter.h"
#include "support/utils/client_view.h"

namespace vrx_ms_graph {

struct MsGraphConfig {
  vrxclient::ClientOptions ClientOptions;
  std::string TenantID;
  std::string ClientID;
  std::string ClientSecret;
  // The collection, relative to the Graph root, with an optional query.
  std::string URL;
  // The sign-in origin (scheme and host); the public cloud's when empty.
  std::string LoginEndpoint;
  // The Graph root with its version path; the public cloud's when empty.
  std::string GraphEndpoint;
  // The item member holding the time filtered on; "createdDateTime" when empty.
  std::string TimestampField;
  // Not read from configuration files; a value above 0 set by code replaces 30 seconds.
  base::Duration PollInterval{0};

  base::Expected<void> Validate() const;
};

// The constructor does not call Validate: an empty tenant or secret only makes the token
// requests fail.
base::Expected<utils::Started> NewMsGraphAdapter(const base::Context& ctx, MsGraphConfig conf);
base::Expected<utils::Started> NewMsGraphAdapterWithSink(const base::Context& ctx,
                                                         std::unique_ptr<utils::Sink> sink,
                                                         MsGraphConfig conf);

}  // namespace vrx_ms_graph

template <>
inline constexpr auto base::kFields<vrx_ms_graph::MsGraphConfig> = base::Fields(
    base::Field("client_options", &vrx_ms_graph::MsGraphConfig::ClientOptions),
    base::Field("tenant_id", &vrx_ms_graph::MsGraphConfig::TenantID),
    base::Field("client_id", &vrx_ms_graph::MsGraphConfig::ClientID),
    base::Field("client_secret", &vrx_ms_graph::MsGraphConfig::ClientSecret).Secret(),
    base::Field("url", &vrx_ms_graph::MsGraphConfig::URL),
    base::Field("login_endpoint", &vrx_ms_graph::MsGraphConfig::LoginEndpoint),
    base::Field("graph_endpoint", &vrx_ms_graph::MsGraphConfig::GraphEndpoint),
    base::Field("timestamp_field", &vrx_ms_graph::MsGraphConfig::TimestampField).OmitEmpty());
