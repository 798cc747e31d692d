// The "proofpoint_tap" adapter as the host sees it: its configuration and its constructor. It
// collects a TAP account's SIEM events (messages delivered and blocked, clicks permitted and
// blocked) and ships each as a JSON record tagged with its kind.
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

namespace vrx_proofpoint_tap {

struct ProofpointTapConfig {
  vrxclient::ClientOptions ClientOptions;
  std::string Principal;
  std::string Secret;
  // The SIEM endpoint, used as given; the vendor's endpoint for all event kinds when empty.
  std::string URL;
  // Not read from configuration files; a value above 0 set by code replaces 60 seconds.
  base::Duration PollInterval{0};

  base::Expected<void> Validate() const;
};

// The constructor calls Validate and returns its error.
base::Expected<utils::Started> NewProofpointTapAdapter(const base::Context& ctx,
                                                       ProofpointTapConfig conf);
base::Expected<utils::Started> NewProofpointTapAdapterWithSink(const base::Context& ctx,
                                                               std::unique_ptr<utils::Sink> sink,
                                                               ProofpointTapConfig conf);

}  // namespace vrx_proofpoint_tap

template <>
inline constexpr auto base::kFields<vrx_proofpoint_tap::ProofpointTapConfig> = base::Fields(
    base::Field("client_options", &vrx_proofpoint_tap::ProofpointTapConfig::ClientOptions),
    base::Field("principal", &vrx_proofpoint_tap::ProofpointTapConfig::Principal).OmitEmpty(),
    base::Field("secret", &vrx_proofpoint_tap::ProofpointTapConfig::Secret).OmitEmpty().Secret(),
    base::Field("url", &vrx_proofpoint_tap::ProofpointTapConfig::URL).OmitEmpty());
