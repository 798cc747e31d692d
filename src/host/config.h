// The configuration record the host reads: one Configuration per adapter to run, holding the
// health port and one member per adapter type (keyed by the adapter-type string), the type of a
// cloud-managed configuration and its cloud settings.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/fields.h"
#include "host/adapter_type.h"

namespace host {

struct CloudConfig {
  std::string OID;
  std::string ConfGUID;
  bool ShowConfig = false;
};

// Its members appear at the top level of a configuration document.
struct GeneralConfigs {
  GeneralConfigs();
  GeneralConfigs(const GeneralConfigs& other);
  GeneralConfigs& operator=(const GeneralConfigs& other);
  GeneralConfigs(GeneralConfigs&&) noexcept = default;
  GeneralConfigs& operator=(GeneralConfigs&&) noexcept = default;

  // The record of the adapter type whose key is exactly key, or nullptr.
  AdapterConfig* Member(std::string_view key);
  const AdapterConfig* Member(std::string_view key) const;

  int64_t Healthcheck = 0;
  // One record per entry of AdapterTypes(), in that order.
  std::vector<std::unique_ptr<AdapterConfig>> Adapters;
};

// A plain value: copying it copies every member record.
struct Configuration {
  GeneralConfigs General;
  std::string SensorType;
  CloudConfig Cloud;

  bool IsCloudManaged() const { return !Cloud.OID.empty() && !Cloud.ConfGUID.empty(); }
};

}  // namespace host

template <>
inline constexpr auto base::kFields<host::CloudConfig> =
    base::Fields(base::Field("oid", &host::CloudConfig::OID),
                 base::Field("conf_guid", &host::CloudConfig::ConfGUID),
                 base::Field("show_config", &host::CloudConfig::ShowConfig));

// The configuration's top level is read and written by hand because its adapter members come
// from the list of adapter types rather than from declared fields.
template <>
struct base::Codec<host::Configuration> {
  static constexpr std::string_view kName = "configuration";
  static Value Write(const host::Configuration& c, const WriteOptions& o);
  static Expected<void> ReadJSON(const Value& in, host::Configuration& c, ReadContext& ctx);
  static Expected<void> ReadYAML(const YAMLNode& in, host::Configuration& c, ReadContext& ctx);
  static bool IsEmpty(const host::Configuration&) { return false; }
};
