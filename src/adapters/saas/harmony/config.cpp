// The adapter's configuration checks: defaults filled in, duration texts parsed, and the first
// problem returned in the order the keys are documented.
#include <chrono>
#include <set>
#include <string>
#include <string_view>

#include "adapters/saas/harmony/gateway.h"
#include "adapters/saas/harmony/harmony.h"
#include "base/durations.h"
#include "base/strings.h"
#include "support/utils/adapter.h"

namespace vrx_harmony {
namespace {

constexpr std::string_view kOperators[] = {"is",          "isNot",       "contains",
                                           "notContains", "startsWith",  "isEmpty",
                                           "isNotEmpty",  "greaterThan", "lessThan"};

bool Known(std::string_view op) {
  for (std::string_view o : kOperators) {
    if (o == op) return true;
  }
  return false;
}

std::string Listed(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const std::string& s : items) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

base::Expected<void> ValidateQuery(EntityQuery& q) {
  const std::string name = base::Quote(q.Name);
  if (q.SaaS.empty()) q.SaaS = DefaultSaaS();
  for (const std::string& saas : q.SaaS) {
    if (EntityType(saas).empty()) {
      return base::Errorf("entities.queries[{}].saas {} is not supported (supported: [{}])", name,
                          base::Quote(saas), Listed(DefaultSaaS(), " "));
    }
  }
  for (size_t i = 0; i < q.Filter.size(); ++i) {
    const EntityPredicate& p = q.Filter[i];
    if (p.Attr.empty())
      return base::Errorf("entities.queries[{}].filter[{}]: attr is required", name, i);
    if (!Known(p.Op)) {
      return base::Errorf(
          "entities.queries[{}].filter[{}]: unsupported op {} (supported: is, isNot, contains, "
          "notContains, startsWith, isEmpty, isNotEmpty, greaterThan, lessThan)",
          name, i, base::Quote(p.Op));
    }
  }
  if (!q.CursorField.empty() && !q.CursorField.starts_with("entityPayload.") &&
      !q.CursorField.starts_with("entityInfo.")) {
    return base::Errorf(
        "entities.queries[{}].cursor_field {} must reference entityPayload.* or entityInfo.*", name,
        base::Quote(q.CursorField));
  }
  using std::chrono::hours;
  TRY_ASSIGN(q.ParsedPollInterval,
             ParseConfigDuration("entities.queries[" + name + "].poll_interval", q.PollInterval,
                                 std::chrono::minutes(5)));
  TRY_ASSIGN(q.ParsedLookback,
             ParseConfigDuration("entities.queries[" + name + "].lookback", q.Lookback,
                                 q.CursorField.empty() ? hours(1) : hours(24 * 15)));
  TRY_ASSIGN(q.ParsedInitialLookback,
             ParseConfigDuration("entities.queries[" + name + "].initial_lookback",
                                 q.InitialLookback, hours(1)));
  return {};
}

}  // namespace

base::Expected<base::Duration> ParseConfigDuration(std::string_view label, std::string_view text,
                                                   base::Duration def) {
  if (text.empty()) return def;
  base::Expected<base::Duration> d = base::ParseDuration(text);
  if (!d) return base::Errorf("{}: {}", label, d.error().Text());
  return *d > base::Duration{0} ? *d : def;
}

base::Expected<void> EventsConfig::Validate() {
  if (CloudServices.empty()) {
    CloudServices = {"Harmony Endpoint", "Harmony Email & Collaboration", "Harmony Mobile",
                     "Harmony Connect", "Harmony Browse"};
  }
  TRY_ASSIGN(ParsedPollInterval,
             ParseConfigDuration("events.poll_interval", PollInterval, std::chrono::seconds(60)));
  if (PageLimit <= 0) PageLimit = 100;
  if (PageLimit < 10) PageLimit = 10;
  if (Limit <= 0) Limit = 5000;
  if (Limit < 10) Limit = 10;
  return {};
}

base::Expected<void> EntitiesConfig::Validate() {
  if (Queries.empty()) return base::Error("entities enabled but no queries configured");
  std::set<std::string, std::less<>> names;
  for (size_t i = 0; i < Queries.size(); ++i) {
    EntityQuery& q = Queries[i];
    if (q.Name.empty()) return base::Errorf("entities.queries[{}]: name is required", i);
    if (!names.insert(q.Name).second) {
      return base::Errorf("entities.queries: duplicate name {}", base::Quote(q.Name));
    }
    TRY(ValidateQuery(q));
  }
  return {};
}

base::Expected<void> HarmonyConfig::Validate() {
  TRY(utils::ValidateClientOptions(ClientOptions));
  if (ClientID.empty()) return base::Error("missing client_id");
  if (AccessKey.empty()) return base::Error("missing access_key");
  if (URL.empty()) URL = std::string(kDefaultGateway);
  if (Emails.Enabled) {
    return base::Error(
        "the `emails` firehose source has been removed; express it as an `entities` query with "
        "`include_splits: true` (see harmony/README.md for the migration)");
  }
  while (!URL.empty() && URL.back() == '/') URL.pop_back();
  if (Events.Enabled) {
    if (auto r = Events.Validate(); !r) return base::Wrapf(std::move(r).error(), "events: {}");
  }
  if (Entities.Enabled) {
    if (auto r = Entities.Validate(); !r) return base::Wrapf(std::move(r).error(), "entities: {}");
  }
  if (!Events.Enabled && !Entities.Enabled) {
    return base::Error("at least one source must be enabled (events, entities)");
  }
  return {};
}

}  // namespace vrx_harmony
