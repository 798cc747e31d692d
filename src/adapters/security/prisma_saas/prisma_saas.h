// The "prisma_saas" adapter as the host sees it: its configuration and its constructor. Several
// readers take a Prisma SaaS tenant's log events from the vendor's log-events API and ship each
// as one JSON record whose event type is its log type.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/expected.h"
#include "base/fields.h"
#include "lib/vrxclient/options.h"
#include "support/utils/adapter.h"
#include "support/utils/client_view.h"

namespace vrx_prisma_saas {

struct PrismaSaaSConfig {
  vrxclient::ClientOptions ClientOptions;
  std::string ClientID;
  std::string ClientSecret;
  // "us" (default), "eu", "apac", "uk", "uk2", "in", "au" or "jp".
  std::string Region;
  // An https API base URL in place of the region's.
  std::string BaseURL;
  // Readers: 4 when 0, at most 30.
  int64_t MaxConcurrentPolls = 0;

  // Checks the record and applies its defaults to it; the constructor calls it.
  base::Expected<void> Validate();
};

base::Expected<utils::Started> NewPrismaSaaSAdapter(const base::Context& ctx,
                                                    PrismaSaaSConfig conf);
// With a sink given, it is used in place of a new client.
base::Expected<utils::Started> NewPrismaSaaSAdapterWithSink(const base::Context& ctx,
                                                            std::unique_ptr<utils::Sink> sink,
                                                            PrismaSaaSConfig conf);

}  // namespace vrx_prisma_saas

template <>
inline constexpr auto base::kFields<vrx_prisma_saas::PrismaSaaSConfig> = base::Fields(
    base::Field("client_options", &vrx_prisma_saas::PrismaSaaSConfig::ClientOptions),
    base::Field("client_id", &vrx_prisma_saas::PrismaSaaSConfig::ClientID).OmitEmpty(),
    base::Field("client_secret", &vrx_prisma_saas::PrismaSaaSConfig::ClientSecret)
        .OmitEmpty()
        .Secret(),
    base::Field("region", &vrx_prisma_saas::PrismaSaaSConfig::Region).OmitEmpty(),
    base::Field("base_url", &vrx_prisma_saas::PrismaSaaSConfig::BaseURL).OmitEmpty(),
    base::Field("max_concurrent_polls", &vrx_prisma_saas::PrismaSaaSConfig::MaxConcurrentPolls)
        .OmitEmpty());
