// The "pandadoc" adapter as the host sees it: its configuration and its constructor. It
// collects an account's API log and ships every record as a JSON record.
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

namespace vrx_pandadoc {

struct PandaDocConfig {
  vrxclient::ClientOptions ClientOptions;
  std::string APIKey;
  // The API-log endpoint, used as given; the vendor's public one when empty.
  std::string URL;
  // Not read from configuration files; a value above 0 set by code replaces 30 seconds.
  base::Duration PollInterval{0};

  base::Expected<void> Validate() const;
};

// The constructor does not call Validate: a missing key shows up as a refused request.
base::Expected<utils::Started> NewPandaDocAdapter(const base::Context& ctx, PandaDocConfig conf);
base::Expected<utils::Started> NewPandaDocAdapterWithSink(const base::Context& ctx,
                                                          std::unique_ptr<utils::Sink> sink,
                                                          PandaDocConfig conf);

}  // namespace vrx_pandadoc

template <>
inline constexpr auto base::kFields<vrx_pandadoc::PandaDocConfig> =
    base::Fields(base::Field("client_options", &vrx_pandadoc::PandaDocConfig::ClientOptions),
                 base::Field("api_key", &vrx_pandadoc::PandaDocConfig::APIKey).OmitEmpty().Secret(),
                 base::Field("url", &vrx_pandadoc::PandaDocConfig::URL).OmitEmpty());
