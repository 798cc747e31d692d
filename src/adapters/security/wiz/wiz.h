// The "wiz" adapter as the host sees it: its configuration and its constructor. It runs a
// GraphQL query that the user writes against the vendor's API, pages through a connection when
// the query allows it, and ships every record found along data_path as a JSON record.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/expected.h"
#include "base/fields.h"
#include "base/json.h"
#include "lib/vrxclient/options.h"
#include "support/utils/adapter.h"
#include "support/utils/client_view.h"

namespace vrx_wiz {

struct WizConfig {
  vrxclient::ClientOptions ClientOptions;
  std::string ClientID;
  std::string ClientSecret;
  // The GraphQL endpoint every query is posted to.
  std::string URL;
  std::string Query;
  // Sent with every request; the adapter sets filterBy.<time_field> and after on a copy.
  base::Object Variables;
  std::string TimeField;
  // Keys from the answer's top level to the list of records, "data" first.
  std::vector<std::string> DataPath;
  std::string IDField;
  // The vendor's token endpoint when empty.
  std::string TokenURL;
  // Set only in code: 30 seconds when zero or negative.
  base::Duration PollInterval{0};

  // The constructor does not call it: a configuration with a missing key starts, and its polls
  // fail.
  base::Expected<void> Validate() const;
};

// The host's constructor: makes the ingestion client from client_options. A query that is not
// GraphQL is refused here, with the reader's message.
base::Expected<utils::Started> NewWizAdapter(const base::Context& ctx, WizConfig conf);
// With a sink given, it is used in place of a new client.
base::Expected<utils::Started> NewWizAdapterWithSink(const base::Context& ctx,
                                                     std::unique_ptr<utils::Sink> sink,
                                                     WizConfig conf);

}  // namespace vrx_wiz

template <>
inline constexpr auto base::kFields<vrx_wiz::WizConfig> = base::Fields(
    base::Field("client_options", &vrx_wiz::WizConfig::ClientOptions),
    base::Field("client_id", &vrx_wiz::WizConfig::ClientID).OmitEmpty(),
    base::Field("client_secret", &vrx_wiz::WizConfig::ClientSecret).OmitEmpty().Secret(),
    base::Field("url", &vrx_wiz::WizConfig::URL).OmitEmpty(),
    base::Field("query", &vrx_wiz::WizConfig::Query).OmitEmpty(),
    base::Field("variables", &vrx_wiz::WizConfig::Variables).OmitEmpty(),
    base::Field("time_field", &vrx_wiz::WizConfig::TimeField).OmitEmpty(),
    base::Field("data_path", &vrx_wiz::WizConfig::DataPath).OmitEmpty(),
    base::Field("id_field", &vrx_wiz::WizConfig::IDField).OmitEmpty(),
    base::Field("token_url", &vrx_wiz::WizConfig::TokenURL).OmitEmpty());
