/*
 * Brings the adapter's settings into the form its readers rely on. Validate checks a record as it
 * was written and then hands it to ApplyDefaults, which rewrites that same record in place. The
 * checks come first because the defaults replace some values that the checks reject. The
 * comma-separated lists are split, trimmed and joined again, so that blank entries do not reach a
 * request.
 */
#include <chrono>
#include <string>

#include "adapters/security/sentinel_one/s1_client.h"
#include "adapters/security/sentinel_one/sentinel_one.h"
#include "adapters/security/sentinel_one/sentinel_one_adapter.h"
#include "base/strings.h"

namespace vrx_sentinelone {

using namespace std::chrono_literals;

std::vector<std::string> SplitCSV(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view item : base::Split(text, ",")) {
    item = base::TrimSpace(item);
    if (!item.empty()) out.emplace_back(item);
  }
  return out;
}

std::string NormalizeCSV(std::string_view text) {
  std::string out;
  // " 1, ,2," becomes "1,2", and a text of blanks and commas becomes empty.
  for (const std::string& item : SplitCSV(text)) out += (out.empty() ? "" : ",") + item;
  return out;
}

void SentinelOneConfig::ApplyDefaults() {
  if (!Domain.empty() && Domain.find("://") == std::string::npos) Domain = "https://" + Domain;
  if (Domain.ends_with('/')) Domain.pop_back();
  // Only zero takes the default; a negative value is taken as it is.
  auto fill = [](base::Duration& d, base::Duration v) {
    if (d == base::Duration(0)) d = v;
  };
  fill(TimeBetweenRequests, 60s);
  fill(RetryBaseDelay, 5s);
  fill(MaxRetryDelay, 30s);
  if (MaxRetryAttempts == 0) MaxRetryAttempts = 3;
  fill(AgentsPollInterval, 15min);
  if (UnifiedAlertsDelay <= base::Duration(0)) UnifiedAlertsDelay = 5min;
  SiteIDs = NormalizeCSV(SiteIDs);
  AccountIDs = NormalizeCSV(AccountIDs);
  UnifiedAlertsProducts = NormalizeCSV(UnifiedAlertsProducts);
}

base::Expected<void> SentinelOneConfig::Validate() {
  TRY(utils::ValidateClientOptions(ClientOptions));
  if (Domain.empty()) return base::Error("missing domain");
  if (APIKey.empty()) return base::Error("missing api_key");
  if (!StartTime.empty() && !ParseConsoleTime(StartTime)) {
    return base::Errorf("invalid start_time: cannot read {} as console time text",
                        base::Quote(StartTime));
  }
  if (!base::TrimSpace(UnifiedAlertsProducts).empty() && !CollectUnifiedAlerts) {
    return base::Error("unified_alerts_products requires collect_unified_alerts");
  }
  // This has to run before ApplyDefaults, which turns a delay of zero or less into five minutes
  // and would hide a negative one.
  if (UnifiedAlertsDelay < base::Duration(0)) {
    return base::Error("unified_alerts_delay must not be negative");
  }
  ApplyDefaults();
  return {};
}

}  // namespace vrx_sentinelone
