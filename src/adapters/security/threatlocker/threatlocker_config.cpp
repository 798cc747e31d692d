/*
 * Makes a configuration fit to run before the adapter is built from it. Validate stops at the
 * first setting it cannot accept and otherwise fills gaps in place, so polling can count on
 * positive sizes and intervals and on named feeds with a path. Default feeds pass through the same
 * loop as configured ones.
 */
#include <chrono>
#include <set>
#include <string>

#include "adapters/security/threatlocker/threatlocker.h"
#include "adapters/security/threatlocker/threatlocker_api.h"
#include "base/strings.h"

namespace vrx_threatlocker {
namespace {

using namespace std::chrono_literals;

// Zero and negative both count as unset: a page size of -5 becomes 100.
template <class T>
void Default(T& v, T fallback) {
  if (v <= T{}) v = fallback;
}

// Any name but the first two falls to the system audit flag, so a further default feed needs its
// own branch.
bool FeedEnabled(const ThreatLockerConfig& c, const std::string& name) {
  const std::optional<bool>* on = name == "approval_request" ? &c.CollectApprovalRequests
                                  : name == "unified_audit"  ? &c.CollectUnifiedAudit
                                                             : &c.CollectSystemAudit;
  return on->value_or(true);
}

}  // namespace

base::Expected<void> ThreatLockerConfig::Validate() {
  TRY(utils::ValidateClientOptions(ClientOptions));
  if (APIKey.empty()) return base::Error("missing api_key");
  BaseURL = std::string(base::TrimSpace(BaseURL));
  Instance = std::string(base::TrimSpace(Instance));
  if (BaseURL.empty() && Instance.empty()) return base::Error("missing instance (or base_url)");
  Default<int64_t>(PageSize, 100);
  // A request for 5000 becomes 1000. The poll loop compares page lengths with this same value.
  PageSize = std::min<int64_t>(PageSize, 1000);
  Default(PollInterval, base::Duration(60s));
  Default(DedupeTTL, base::Duration(std::chrono::hours(24 * 7)));
  Default(RetryBaseDelay, base::Duration(5s));
  Default(MaxRetryDelay, base::Duration(30s));
  Default<int64_t>(MaxRetryAttempts, 3);
  // The collect flags matter only here; a configured feed list ignores them.
  if (Feeds.empty()) {
    for (ThreatLockerFeed& f : DefaultFeeds(IncludeChildOrganizations)) {
      if (FeedEnabled(*this, f.Name)) Feeds.push_back(std::move(f));
    }
    if (Feeds.empty()) {
      return base::Error(
          "all default feeds are disabled; enable at least one (collect_*) or supply custom "
          "feeds");
    }
  }
  // Names begin the de-duplication key, so two feeds sharing one could suppress each other's
  // records.
  std::set<std::string> names;
  for (size_t i = 0; i < Feeds.size(); ++i) {
    ThreatLockerFeed& f = Feeds[i];
    f.Name = std::string(base::TrimSpace(f.Name));
    std::string_view url = f.URL;
    if (url.starts_with('/')) url.remove_prefix(1);
    f.URL = std::string(base::TrimSpace(url));
    if (f.URL.empty()) return base::Errorf("feed {}: missing url", i);
    if (f.Name.empty()) return base::Errorf("feed {}: missing name", base::Quote(f.URL));
    if (!names.insert(f.Name).second) {
      return base::Errorf("feed {}: duplicate name", base::Quote(f.Name));
    }
    if (f.OrderBy.empty()) f.OrderBy = "dateTime";
    if (f.TimestampField.empty()) f.TimestampField = "dateTime";
    // With the default page size this allows 10,000 records per poll.
    Default<int64_t>(f.MaxPages, 100);
    if (f.Window > 0s) {
      if (f.StartDateField.empty()) f.StartDateField = "startDate";
      if (f.EndDateField.empty()) f.EndDateField = "endDate";
    }
  }
  return {};
}

}  // namespace vrx_threatlocker
