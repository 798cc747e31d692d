// The "box" adapter as the host sees it: its configuration and its constructor. It follows an
// enterprise's admin event stream and ships every event as a JSON record.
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

namespace vrx_box {

struct BoxConfig {
  vrxclient::ClientOptions ClientOptions;
  std::string ClientID;
  std::string ClientSecret;
  // The enterprise the token is issued for.
  std::string SubjectID;
  // The event stream and the token service; the vendor's when empty.
  std::string EventsURL;
  std::string TokenURL;
  // Not read from configuration files; a value above 0 set by code replaces 30 seconds.
  base::Duration PollInterval{0};

  base::Expected<void> Validate() const;
};

// The constructor does not call Validate: missing keys show up as refused token requests.
base::Expected<utils::Started> NewBoxAdapter(const base::Context& ctx, BoxConfig conf);
base::Expected<utils::Started> NewBoxAdapterWithSink(const base::Context& ctx,
                                                     std::unique_ptr<utils::Sink> sink,
                                                     BoxConfig conf);

}  // namespace vrx_box

template <>
inline constexpr auto base::kFields<vrx_box::BoxConfig> = base::Fields(
    base::Field("client_options", &vrx_box::BoxConfig::ClientOptions),
    base::Field("client_id", &vrx_box::BoxConfig::ClientID).OmitEmpty(),
    base::Field("client_secret", &vrx_box::BoxConfig::ClientSecret).OmitEmpty().Secret(),
    base::Field("subject_id", &vrx_box::BoxConfig::SubjectID).OmitEmpty(),
    base::Field("events_url", &vrx_box::BoxConfig::EventsURL).OmitEmpty(),
    base::Field("token_url", &vrx_box::BoxConfig::TokenURL).OmitEmpty());
