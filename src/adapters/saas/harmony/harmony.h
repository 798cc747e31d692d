// The "harmony" adapter as the host sees it: its configuration and its constructor. It reads
// a vendor's cloud gateway through two sources, asynchronous log queries per cloud service
// and scrolled entity searches of protected SaaS mail, and ships every record as JSON.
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

namespace vrx_harmony {

// Durations are written as duration text ("90s", "1h30m"); an empty text, zero or a negative
// value takes the key's default. Validate parses them into the members without a key.
struct EventsConfig {
  bool Enabled = false;
  std::vector<std::string> CloudServices;
  std::string Filter;  // the vendor's log filter expression, sent unchanged
  std::string PollInterval;
  int64_t PageLimit = 0;
  int64_t Limit = 0;

  base::Duration ParsedPollInterval{0};

  base::Expected<void> Validate();
};

struct EntityPredicate {
  std::string Attr, Op, Value;
};

struct EntityQuery {
  std::string Name;
  std::vector<std::string> SaaS;
  std::vector<EntityPredicate> Filter;
  // "entityPayload.<key>" or "entityInfo.<key>": a time field that orders new entities.
  std::string CursorField;
  bool IncludeSplits = false;
  std::string Lookback, InitialLookback, PollInterval;

  // Shared by the query's SaaS tasks; made at the start when none is given.
  std::shared_ptr<utils::Deduper> Deduper;
  base::Duration ParsedLookback{0}, ParsedInitialLookback{0}, ParsedPollInterval{0};
};

struct EntitiesConfig {
  bool Enabled = false;
  std::vector<EntityQuery> Queries;

  base::Expected<void> Validate();
};

// A removed source, kept only so that a configuration still enabling it is refused.
struct EmailsConfig {
  bool Enabled = false;
};

struct HarmonyConfig {
  vrxclient::ClientOptions ClientOptions;
  std::string ClientID;
  std::string AccessKey;
  // The gateway's base URL; trailing slashes are removed.
  std::string URL;
  EventsConfig Events;
  EntitiesConfig Entities;
  EmailsConfig Emails;

  // Checks the record and fills in its defaults.
  base::Expected<void> Validate();
};

// Validates a copy of conf first, and refuses it as Validate does.
base::Expected<utils::Started> NewHarmonyAdapter(const base::Context& ctx, HarmonyConfig conf);
base::Expected<utils::Started> NewHarmonyAdapterWithSink(const base::Context& ctx,
                                                         std::unique_ptr<utils::Sink> sink,
                                                         HarmonyConfig conf);

}  // namespace vrx_harmony

template <>
inline constexpr auto base::kFields<vrx_harmony::EventsConfig> = base::Fields(
    base::Field("enabled", &vrx_harmony::EventsConfig::Enabled).OmitEmpty(),
    base::Field("cloud_services", &vrx_harmony::EventsConfig::CloudServices).OmitEmpty(),
    base::Field("filter", &vrx_harmony::EventsConfig::Filter).OmitEmpty(),
    base::Field("poll_interval", &vrx_harmony::EventsConfig::PollInterval).OmitEmpty(),
    base::Field("page_limit", &vrx_harmony::EventsConfig::PageLimit).OmitEmpty(),
    base::Field("limit", &vrx_harmony::EventsConfig::Limit).OmitEmpty());

template <>
inline constexpr auto base::kFields<vrx_harmony::EntityPredicate> =
    base::Fields(base::Field("attr", &vrx_harmony::EntityPredicate::Attr),
                 base::Field("op", &vrx_harmony::EntityPredicate::Op),
                 base::Field("value", &vrx_harmony::EntityPredicate::Value));

template <>
inline constexpr auto base::kFields<vrx_harmony::EntityQuery> = base::Fields(
    base::Field("name", &vrx_harmony::EntityQuery::Name),
    base::Field("saas", &vrx_harmony::EntityQuery::SaaS).OmitEmpty(),
    base::Field("filter", &vrx_harmony::EntityQuery::Filter).OmitEmpty(),
    base::Field("cursor_field", &vrx_harmony::EntityQuery::CursorField).OmitEmpty(),
    base::Field("include_splits", &vrx_harmony::EntityQuery::IncludeSplits).OmitEmpty(),
    base::Field("lookback", &vrx_harmony::EntityQuery::Lookback).OmitEmpty(),
    base::Field("initial_lookback", &vrx_harmony::EntityQuery::InitialLookback).OmitEmpty(),
    base::Field("poll_interval", &vrx_harmony::EntityQuery::PollInterval).OmitEmpty());

template <>
inline constexpr auto base::kFields<vrx_harmony::EntitiesConfig> =
    base::Fields(base::Field("enabled", &vrx_harmony::EntitiesConfig::Enabled).OmitEmpty(),
                 base::Field("queries", &vrx_harmony::EntitiesConfig::Queries).OmitEmpty());

template <>
inline constexpr auto base::kFields<vrx_harmony::EmailsConfig> =
    base::Fields(base::Field("enabled", &vrx_harmony::EmailsConfig::Enabled).OmitEmpty());

template <>
inline constexpr auto base::kFields<vrx_harmony::HarmonyConfig> = base::Fields(
    base::Field("client_options", &vrx_harmony::HarmonyConfig::ClientOptions),
    base::Field("client_id", &vrx_harmony::HarmonyConfig::ClientID).OmitEmpty(),
    base::Field("access_key", &vrx_harmony::HarmonyConfig::AccessKey).OmitEmpty().Secret(),
    base::Field("url", &vrx_harmony::HarmonyConfig::URL).OmitEmpty(),
    base::Field("events", &vrx_harmony::HarmonyConfig::Events),
    base::Field("entities", &vrx_harmony::HarmonyConfig::Entities),
    base::Field("emails", &vrx_harmony::HarmonyConfig::Emails));
