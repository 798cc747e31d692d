// The "zendesk" adapter as the host sees it: its configuration and its constructor. It
// collects one account's audit log and ships every audit-log record as a JSON record.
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

namespace vrx_zendesk {

struct ZendeskConfig {
  vrxclient::ClientOptions ClientOptions;
  std::string APIToken;
  // The account's host name; the API is at https://<domain> unless base_url is set.
  std::string ZendeskDomain;
  std::string ZendeskEmail;
  std::string BaseURL;
  // Not read from configuration files; a value above 0 set by code replaces 30 seconds.
  base::Duration PollInterval{0};

  base::Expected<void> Validate() const;
};

// The constructor does not call Validate: missing keys show up as failing requests.
base::Expected<utils::Started> NewZendeskAdapter(const base::Context& ctx, ZendeskConfig conf);
base::Expected<utils::Started> NewZendeskAdapterWithSink(const base::Context& ctx,
                                                         std::unique_ptr<utils::Sink> sink,
                                                         ZendeskConfig conf);

}  // namespace vrx_zendesk

template <>
inline constexpr auto base::kFields<vrx_zendesk::ZendeskConfig> = base::Fields(
    base::Field("client_options", &vrx_zendesk::ZendeskConfig::ClientOptions),
    base::Field("api_token", &vrx_zendesk::ZendeskConfig::APIToken).OmitEmpty().Secret(),
    base::Field("zendesk_domain", &vrx_zendesk::ZendeskConfig::ZendeskDomain).OmitEmpty(),
    base::Field("zendesk_email", &vrx_zendesk::ZendeskConfig::ZendeskEmail).OmitEmpty(),
    base::Field("base_url", &vrx_zendesk::ZendeskConfig::BaseURL).OmitEmpty());
