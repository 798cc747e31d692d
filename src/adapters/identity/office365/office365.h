// The "office365" adapter as the host sees it: its configuration and its constructor. It
// collects a tenant's audit records from the Office 365 Management Activity API, one feed per
// content type, and ships each record once the platform can confirm it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/expected.h"
#include "base/fields.h"
#include "lib/vrxclient/options.h"
#include "support/utils/adapter.h"
#include "support/utils/dedupe.h"

namespace vrx_o365 {

// The counters of one poll of a feed.
struct DedupeStats {
  uint64_t BlobsFetched = 0;     // downloaded and completely shipped
  uint64_t BlobsSkipped = 0;     // already done
  uint64_t EventsShipped = 0;    // admitted
  uint64_t EventsDuplicate = 0;  // the de-duplicator already held their key
  uint64_t EventsRepeated = 0;   // their key occurred earlier in the same blob
};

struct Office365Config {
  vrxclient::ClientOptions ClientOptions;
  std::string Domain;
  std::string TenantID;
  std::string PublisherID;
  std::string ClientID;
  std::string ClientSecret;
  // A cloud ("enterprise", "gcc-gov", "gcc-high-gov", "dod-gov") or an http(s) URL used as
  // the API root.
  std::string Endpoint;
  std::string ContentTypes;  // comma-separated; empty for the five standard ones
  std::string StartTime;     // the first listing's startTime, sent as given
  std::string TokenURL;      // replaces the token URL chosen by the cloud

  // Set only by a program that embeds the adapter; a duration of 0 or less takes its default.
  // The de-duplicator must be a CheckingDeduper (a BatchDeduper is used as one).
  std::shared_ptr<utils::Deduper> Deduper;
  std::function<void(const DedupeStats&)> OnDedupeStats;
  base::Duration PollInterval{0};         // 300 s
  base::Duration RetryBaseDelay{0};       // 1 s
  base::Duration RetryMaxDelay{0};        // 300 s
  base::Duration MaxRetryAfter{0};        // 900 s
  base::Duration FailureEscalation{0};    // 30 min
  base::Duration ContentRetryLimit{0};    // 10 min
  base::Duration ConfirmationTimeout{0};  // 10 min
  base::Clock* Clock = nullptr;           // the starting context's clock when null

  base::Expected<void> Validate() const;
};

base::Expected<utils::Started> NewOffice365Adapter(const base::Context& ctx, Office365Config conf);

}  // namespace vrx_o365

template <>
inline constexpr auto base::kFields<vrx_o365::Office365Config> = base::Fields(
    base::Field("client_options", &vrx_o365::Office365Config::ClientOptions),
    base::Field("domain", &vrx_o365::Office365Config::Domain).OmitEmpty(),
    base::Field("tenant_id", &vrx_o365::Office365Config::TenantID).OmitEmpty(),
    base::Field("publisher_id", &vrx_o365::Office365Config::PublisherID).OmitEmpty(),
    base::Field("client_id", &vrx_o365::Office365Config::ClientID).OmitEmpty(),
    base::Field("client_secret", &vrx_o365::Office365Config::ClientSecret).OmitEmpty().Secret(),
    base::Field("endpoint", &vrx_o365::Office365Config::Endpoint).OmitEmpty(),
    base::Field("content_types", &vrx_o365::Office365Config::ContentTypes).OmitEmpty(),
    base::Field("start_time", &vrx_o365::Office365Config::StartTime).OmitEmpty(),
    base::Field("token_url", &vrx_o365::Office365Config::TokenURL).OmitEmpty());
