// The "slack" adapter as the host sees it: its configuration and its constructor. It collects
// an organization's audit-log entries and ships every entry as a JSON record.
#pragma once

#include <memory>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/expected.h"
#include "base/fields.h"
#include "lib/vrxclient/options.h"
#include "support/utils/adapter.h"
#include "support/utils/client_view.h"

namespace vrx_slack {

struct SlackConfig {
  vrxclient::ClientOptions ClientOptions;
  std::string Token;
  // The audit-logs endpoint; query parameters it carries are sent along. The vendor's when
  // empty.
  std::string APIURL;
  // Not read from configuration files; a value above 0 set by code replaces 5 seconds.
  base::Duration PollInterval{0};

  base::Expected<void> Validate() const;
};

// The constructor does not call Validate: a missing token shows up as refused requests.
base::Expected<utils::Started> NewSlackAdapter(const base::Context& ctx, SlackConfig conf);
base::Expected<utils::Started> NewSlackAdapterWithSink(const base::Context& ctx,
                                                       std::unique_ptr<utils::Sink> sink,
                                                       SlackConfig conf);

}  // namespace vrx_slack

template <>
inline constexpr auto base::kFields<vrx_slack::SlackConfig> =
    base::Fields(base::Field("client_options", &vrx_slack::SlackConfig::ClientOptions),
                 base::Field("token", &vrx_slack::SlackConfig::Token).OmitEmpty().Secret(),
                 base::Field("api_url", &vrx_slack::SlackConfig::APIURL).OmitEmpty());
