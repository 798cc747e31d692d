// The "cato" adapter as the host sees it: its configuration and its constructor. It reads a
// Cato Networks account's events feed behind the feed's marker, which it keeps in a file so
// that a restarted collector goes on where the last one stopped.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/expected.h"
#include "base/fields.h"
#include "lib/vrxclient/options.h"
#include "support/utils/adapter.h"
#include "support/utils/client_view.h"

namespace vrx_cato {

struct CatoConfig {
  vrxclient::ClientOptions ClientOptions;
  uint64_t WriteTimeoutSec = 0;  // 600 when 0
  std::string APIKey;
  int64_t AccountID = 0;
  // The GraphQL endpoint; the vendor's when empty.
  std::string URL;
  // Set only in code: the folder of the marker files, the working directory when empty.
  std::string MarkerFolder;

  // The constructor does not call it: a configuration with a missing key starts, and its
  // requests fail at each poll.
  base::Expected<void> Validate() const;
};

// The host's constructor: makes the ingestion client from client_options.
base::Expected<utils::Started> NewCatoAdapter(const base::Context& ctx, CatoConfig conf);
// With a sink given, it is used in place of a new client.
base::Expected<utils::Started> NewCatoAdapterWithSink(const base::Context& ctx,
                                                      std::unique_ptr<utils::Sink> sink,
                                                      CatoConfig conf);

}  // namespace vrx_cato

template <>
inline constexpr auto base::kFields<vrx_cato::CatoConfig> = base::Fields(
    base::Field("client_options", &vrx_cato::CatoConfig::ClientOptions),
    base::Field("write_timeout_sec", &vrx_cato::CatoConfig::WriteTimeoutSec).OmitEmpty(),
    base::Field("apikey", &vrx_cato::CatoConfig::APIKey).OmitEmpty().Secret(),
    base::Field("accountid", &vrx_cato::CatoConfig::AccountID).OmitEmpty(),
    base::Field("url", &vrx_cato::CatoConfig::URL).OmitEmpty());
