// The "servicenow" adapter as the host sees it: its configuration and its constructor. It
// reads one or more tables of an instance forward in time and ships every new row as a JSON
// record named after its feed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/expected.h"
#include "base/fields.h"
#include "lib/vrxclient/options.h"
#include "support/utils/adapter.h"
#include "support/utils/client_view.h"
#include "support/utils/dedupe.h"

namespace vrx_servicenow {

struct ServiceNowFeed {
  std::string Name;  // the table's name when empty
  std::string Table;
  // An encoded query put in front of the adapter's own condition.
  std::string Query;
  // Comma-separated fields to return; all when empty. Must name the two fields below.
  std::string Fields;
  std::string TimestampField;  // "sys_created_on" when empty
  std::string IDField;         // "sys_id" when empty
  int64_t MaxPages = 0;        // pages per poll at most; 100 when 0 or less
};

struct ServiceNowConfig {
  vrxclient::ClientOptions ClientOptions;
  // The instance name, from which the base URL is built when base_url is empty.
  std::string Instance;
  std::string BaseURL;
  std::string Username;
  std::string Password;
  std::vector<ServiceNowFeed> Feeds;  // one feed of sys_audit when empty
  int64_t PageSize = 0;               // 1000 when 0 or less, at most 10000
  base::Duration PollInterval{0};     // 60 seconds when 0 or less
  base::Duration Backfill{0};         // 15 minutes
  base::Duration CheckpointLag{0};    // 5 minutes
  base::Duration DedupeTTL{0};        // 7 days
  base::Duration RetryBaseDelay{0};   // 5 seconds
  base::Duration MaxRetryDelay{0};    // 30 seconds
  int64_t MaxRetryAttempts = 0;       // 3, the first attempt included
  // Not read from configuration: a program that embeds the adapter may share its own, which
  // the adapter then does not close.
  std::shared_ptr<utils::Deduper> Deduper;

  // Checks the record and fills in the defaults.
  base::Expected<void> Validate();
};

// Validates a copy of the configuration first; its error is the constructor's.
base::Expected<utils::Started> NewServiceNowAdapter(const base::Context& ctx,
                                                    ServiceNowConfig conf);
base::Expected<utils::Started> NewServiceNowAdapterWithSink(const base::Context& ctx,
                                                            std::unique_ptr<utils::Sink> sink,
                                                            ServiceNowConfig conf);

}  // namespace vrx_servicenow

template <>
inline constexpr auto base::kFields<vrx_servicenow::ServiceNowFeed> = base::Fields(
    base::Field("name", &vrx_servicenow::ServiceNowFeed::Name).OmitEmpty(),
    base::Field("table", &vrx_servicenow::ServiceNowFeed::Table).OmitEmpty(),
    base::Field("query", &vrx_servicenow::ServiceNowFeed::Query).OmitEmpty(),
    base::Field("fields", &vrx_servicenow::ServiceNowFeed::Fields).OmitEmpty(),
    base::Field("timestamp_field", &vrx_servicenow::ServiceNowFeed::TimestampField).OmitEmpty(),
    base::Field("id_field", &vrx_servicenow::ServiceNowFeed::IDField).OmitEmpty(),
    base::Field("max_pages", &vrx_servicenow::ServiceNowFeed::MaxPages).OmitEmpty());

template <>
inline constexpr auto base::kFields<vrx_servicenow::ServiceNowConfig> = base::Fields(
    base::Field("client_options", &vrx_servicenow::ServiceNowConfig::ClientOptions),
    base::Field("instance", &vrx_servicenow::ServiceNowConfig::Instance).OmitEmpty(),
    base::Field("base_url", &vrx_servicenow::ServiceNowConfig::BaseURL).OmitEmpty(),
    base::Field("username", &vrx_servicenow::ServiceNowConfig::Username).OmitEmpty(),
    base::Field("password", &vrx_servicenow::ServiceNowConfig::Password).OmitEmpty().Secret(),
    base::Field("feeds", &vrx_servicenow::ServiceNowConfig::Feeds).OmitEmpty(),
    base::Field("page_size", &vrx_servicenow::ServiceNowConfig::PageSize).OmitEmpty(),
    base::Field("poll_interval", &vrx_servicenow::ServiceNowConfig::PollInterval).OmitEmpty(),
    base::Field("backfill", &vrx_servicenow::ServiceNowConfig::Backfill).OmitEmpty(),
    base::Field("checkpoint_lag", &vrx_servicenow::ServiceNowConfig::CheckpointLag).OmitEmpty(),
    base::Field("dedupe_ttl", &vrx_servicenow::ServiceNowConfig::DedupeTTL).OmitEmpty(),
    base::Field("retry_base_delay", &vrx_servicenow::ServiceNowConfig::RetryBaseDelay).OmitEmpty(),
    base::Field("max_retry_delay", &vrx_servicenow::ServiceNowConfig::MaxRetryDelay).OmitEmpty(),
    base::Field("max_retry_attempts", &vrx_servicenow::ServiceNowConfig::MaxRetryAttempts)
        .OmitEmpty());
