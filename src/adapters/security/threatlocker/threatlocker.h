// The "threatlocker" adapter as the host sees it: its configuration and its constructor. It
// polls feeds of the ThreatLocker portal API, each a JSON POST query read page by page, and
// ships every record once, remembering what it shipped for `dedupe_ttl`.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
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
#include "support/utils/dedupe.h"

namespace vrx_threatlocker {

struct ThreatLockerFeed {
  // The records' event type and the first part of their de-duplication key.
  std::string Name;
  // Endpoint path under the API root.
  std::string URL;
  // Copied into every request body.
  base::Object Parameters;
  std::string OrderBy;
  // Top-level key of the answer object that holds the records.
  std::string ItemsPath;
  std::string TimestampField;
  std::string IDField;
  int64_t MaxPages = 0;
  // A positive window sends a date range with every page request.
  base::Duration Window{0};
  std::string StartDateField;
  std::string EndDateField;
};

struct ThreatLockerConfig {
  vrxclient::ClientOptions ClientOptions;
  // Sent unchanged as the Authorization header.
  std::string APIKey;
  std::string Instance;
  // The API root; overrides Instance.
  std::string BaseURL;
  std::string ManagedOrganizationID;
  bool IncludeChildOrganizations = false;
  // Absent keeps the default feed; only an explicit false drops it.
  std::optional<bool> CollectApprovalRequests;
  std::optional<bool> CollectUnifiedAudit;
  std::optional<bool> CollectSystemAudit;
  std::vector<ThreatLockerFeed> Feeds;
  int64_t PageSize = 0;
  base::Duration PollInterval{0};
  base::Duration DedupeTTL{0};
  base::Duration RetryBaseDelay{0};
  base::Duration MaxRetryDelay{0};
  int64_t MaxRetryAttempts = 0;
  // Set only in code: used in place of a local one, and then not closed by the adapter.
  std::shared_ptr<utils::Deduper> Deduper;

  // Checks the record and fills its defaults in place, the default feeds included.
  base::Expected<void> Validate();
};

base::Expected<utils::Started> NewThreatLockerAdapter(const base::Context& ctx,
                                                      ThreatLockerConfig conf);
// With a sink given, it is used in place of a new client.
base::Expected<utils::Started> NewThreatLockerAdapterWithSink(const base::Context& ctx,
                                                              std::unique_ptr<utils::Sink> sink,
                                                              ThreatLockerConfig conf);

}  // namespace vrx_threatlocker

template <>
inline constexpr auto base::kFields<vrx_threatlocker::ThreatLockerFeed> = base::Fields(
    base::Field("name", &vrx_threatlocker::ThreatLockerFeed::Name).OmitEmpty(),
    base::Field("url", &vrx_threatlocker::ThreatLockerFeed::URL).OmitEmpty(),
    base::Field("parameters", &vrx_threatlocker::ThreatLockerFeed::Parameters).OmitEmpty(),
    base::Field("order_by", &vrx_threatlocker::ThreatLockerFeed::OrderBy).OmitEmpty(),
    base::Field("items_path", &vrx_threatlocker::ThreatLockerFeed::ItemsPath).OmitEmpty(),
    base::Field("timestamp_field", &vrx_threatlocker::ThreatLockerFeed::TimestampField).OmitEmpty(),
    base::Field("id_field", &vrx_threatlocker::ThreatLockerFeed::IDField).OmitEmpty(),
    base::Field("max_pages", &vrx_threatlocker::ThreatLockerFeed::MaxPages).OmitEmpty(),
    base::Field("window", &vrx_threatlocker::ThreatLockerFeed::Window).OmitEmpty(),
    base::Field("start_date_field", &vrx_threatlocker::ThreatLockerFeed::StartDateField)
        .OmitEmpty(),
    base::Field("end_date_field", &vrx_threatlocker::ThreatLockerFeed::EndDateField).OmitEmpty());

template <>
inline constexpr auto base::kFields<vrx_threatlocker::ThreatLockerConfig> = base::Fields(
    base::Field("client_options", &vrx_threatlocker::ThreatLockerConfig::ClientOptions),
    base::Field("api_key", &vrx_threatlocker::ThreatLockerConfig::APIKey).OmitEmpty().Secret(),
    base::Field("instance", &vrx_threatlocker::ThreatLockerConfig::Instance).OmitEmpty(),
    base::Field("base_url", &vrx_threatlocker::ThreatLockerConfig::BaseURL).OmitEmpty(),
    base::Field("managed_organization_id",
                &vrx_threatlocker::ThreatLockerConfig::ManagedOrganizationID)
        .OmitEmpty(),
    base::Field("include_child_organizations",
                &vrx_threatlocker::ThreatLockerConfig::IncludeChildOrganizations)
        .OmitEmpty(),
    base::Field("collect_approval_requests",
                &vrx_threatlocker::ThreatLockerConfig::CollectApprovalRequests)
        .OmitEmpty(),
    base::Field("collect_unified_audit", &vrx_threatlocker::ThreatLockerConfig::CollectUnifiedAudit)
        .OmitEmpty(),
    base::Field("collect_system_audit", &vrx_threatlocker::ThreatLockerConfig::CollectSystemAudit)
        .OmitEmpty(),
    base::Field("feeds", &vrx_threatlocker::ThreatLockerConfig::Feeds).OmitEmpty(),
    base::Field("page_size", &vrx_threatlocker::ThreatLockerConfig::PageSize).OmitEmpty(),
    base::Field("poll_interval", &vrx_threatlocker::ThreatLockerConfig::PollInterval).OmitEmpty(),
    base::Field("dedupe_ttl", &vrx_threatlocker::ThreatLockerConfig::DedupeTTL).OmitEmpty(),
    base::Field("retry_base_delay", &vrx_threatlocker::ThreatLockerConfig::RetryBaseDelay)
        .OmitEmpty(),
    base::Field("max_retry_delay", &vrx_threatlocker::ThreatLockerConfig::MaxRetryDelay)
        .OmitEmpty(),
    base::Field("max_retry_attempts", &vrx_threatlocker::ThreatLockerConfig::MaxRetryAttempts)
        .OmitEmpty());
