// The "sentinel_one" adapter as the host sees it: its configuration and its constructor. It
// collects one SentinelOne management console's REST feeds (activities, cloud-detection
// alerts, threats), optionally its agents inventory and its unified alerts.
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

namespace vrx_sentinelone {

struct SentinelOneConfig {
  vrxclient::ClientOptions ClientOptions;
  // A host or a URL; "https://" is put in front of one without a scheme.
  std::string Domain;
  std::string APIKey;
  // Comma-separated REST paths; the three default feeds when empty.
  std::string URLs;
  // The first lower bound of every feed, in console time text ("2026-03-10T15:20:00.5Z").
  std::string StartTime;
  base::Duration TimeBetweenRequests{0};
  base::Duration RetryBaseDelay{0};
  base::Duration MaxRetryDelay{0};
  int64_t MaxRetryAttempts = 0;
  // Comma-separated ids that scope every request.
  std::string SiteIDs;
  std::string AccountIDs;
  bool CollectAgents = false;
  base::Duration AgentsPollInterval{0};
  bool CollectUnifiedAlerts = false;
  // Comma-separated detection products, one unified-alerts reader each.
  std::string UnifiedAlertsProducts;
  base::Duration UnifiedAlertsDelay{0};

  // Normalises the record in place: the domain, the defaults, the id lists.
  void ApplyDefaults();
  // Checks the record, then applies the defaults. The constructor does not call it: it only
  // applies the defaults and needs a domain and a key.
  base::Expected<void> Validate();
};

base::Expected<utils::Started> NewSentinelOneAdapter(const base::Context& ctx,
                                                     SentinelOneConfig conf);
// With a sink given, it is used in place of a new client.
base::Expected<utils::Started> NewSentinelOneAdapterWithSink(const base::Context& ctx,
                                                             std::unique_ptr<utils::Sink> sink,
                                                             SentinelOneConfig conf);

}  // namespace vrx_sentinelone

template <>
inline constexpr auto base::kFields<vrx_sentinelone::SentinelOneConfig> = base::Fields(
    base::Field("client_options", &vrx_sentinelone::SentinelOneConfig::ClientOptions),
    base::Field("domain", &vrx_sentinelone::SentinelOneConfig::Domain).OmitEmpty(),
    base::Field("api_key", &vrx_sentinelone::SentinelOneConfig::APIKey).OmitEmpty().Secret(),
    base::Field("urls", &vrx_sentinelone::SentinelOneConfig::URLs).OmitEmpty(),
    base::Field("start_time", &vrx_sentinelone::SentinelOneConfig::StartTime).OmitEmpty(),
    base::Field("time_between_requests", &vrx_sentinelone::SentinelOneConfig::TimeBetweenRequests)
        .OmitEmpty(),
    base::Field("retry_base_delay", &vrx_sentinelone::SentinelOneConfig::RetryBaseDelay)
        .OmitEmpty(),
    base::Field("max_retry_delay", &vrx_sentinelone::SentinelOneConfig::MaxRetryDelay).OmitEmpty(),
    base::Field("max_retry_attempts", &vrx_sentinelone::SentinelOneConfig::MaxRetryAttempts)
        .OmitEmpty(),
    base::Field("site_ids", &vrx_sentinelone::SentinelOneConfig::SiteIDs).OmitEmpty(),
    base::Field("account_ids", &vrx_sentinelone::SentinelOneConfig::AccountIDs).OmitEmpty(),
    base::Field("collect_agents", &vrx_sentinelone::SentinelOneConfig::CollectAgents).OmitEmpty(),
    base::Field("agents_poll_interval", &vrx_sentinelone::SentinelOneConfig::AgentsPollInterval)
        .OmitEmpty(),
    base::Field("collect_unified_alerts", &vrx_sentinelone::SentinelOneConfig::CollectUnifiedAlerts)
        .OmitEmpty(),
    base::Field("unified_alerts_products",
                &vrx_sentinelone::SentinelOneConfig::UnifiedAlertsProducts)
        .OmitEmpty(),
    base::Field("unified_alerts_delay", &vrx_sentinelone::SentinelOneConfig::UnifiedAlertsDelay)
        .OmitEmpty());
