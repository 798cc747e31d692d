// The "mimecast" adapter as the host sees it: its configuration and its constructor. It
// collects an account's audit events and ships each as a record of six text fields.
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

namespace vrx_mimecast {

struct MimecastConfig {
  vrxclient::ClientOptions ClientOptions;
  std::string ClientID;
  std::string ClientSecret;
  // Scheme and host (and optionally a path prefix) of the API; the vendor's when empty.
  std::string BaseURL;
  // How far each window reaches back before the end of the last complete one, as duration
  // text ("30m", "2h"); 30 minutes when empty, at most 24 hours.
  std::string OverlapPeriod;
  // Not read from configuration files; a value above 0 set by code replaces 30 seconds.
  base::Duration PollInterval{0};

  base::Expected<void> Validate() const;
};

// overlap_period read: 30 minutes when empty; greater than 0 and at most 24 hours.
base::Expected<base::Duration> ResolveOverlapPeriod(const std::string& text);

// Only the overlap is checked at the start: missing credentials show up at the first token
// request.
base::Expected<utils::Started> NewMimecastAdapter(const base::Context& ctx, MimecastConfig conf);
base::Expected<utils::Started> NewMimecastAdapterWithSink(const base::Context& ctx,
                                                          std::unique_ptr<utils::Sink> sink,
                                                          MimecastConfig conf);

}  // namespace vrx_mimecast

template <>
inline constexpr auto base::kFields<vrx_mimecast::MimecastConfig> = base::Fields(
    base::Field("client_options", &vrx_mimecast::MimecastConfig::ClientOptions),
    base::Field("client_id", &vrx_mimecast::MimecastConfig::ClientID).OmitEmpty(),
    base::Field("client_secret", &vrx_mimecast::MimecastConfig::ClientSecret).OmitEmpty().Secret(),
    base::Field("base_url", &vrx_mimecast::MimecastConfig::BaseURL).OmitEmpty(),
    base::Field("overlap_period", &vrx_mimecast::MimecastConfig::OverlapPeriod).OmitEmpty());
