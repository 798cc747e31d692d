// The configuration's derived values: the stream list, the environment's hosts and scope, the
// endpoints, and the instant forms that Graph reads and writes.
#include <algorithm>
#include <array>

#include "adapters/identity/entraid/entraid_adapter.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "fmt/format.h"
#include "support/mscloud/clouds.h"

namespace vrx_entraid {
namespace {

constexpr std::array<StreamRow, 3> kStreams = {{
    {"risk_detections", "/v1.0/identityProtection/riskDetections", "activityDateTime", "", 1},
    {"sign_ins", "/v1.0/auditLogs/signIns", "createdDateTime", "createdDateTime asc", 2},
    {"audit_logs", "/v1.0/auditLogs/directoryAudits", "activityDateTime", "activityDateTime asc",
     3},
}};

std::string trimSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::string https(std::string_view host) { return "https://" + std::string(host); }

}  // namespace

uint8_t StreamCode(std::string_view name) {
  for (const StreamRow& r : kStreams) {
    if (r.Name == name) return r.Code;
  }
  return 0;
}

base::Expected<std::vector<StreamRow>> ParseStreams(std::string_view list) {
  std::string text = base::TrimSpace(list).empty() ? "risk_detections" : std::string(list);
  std::vector<StreamRow> rows;
  for (std::string_view part : base::Split(text, ",")) {
    const std::string name = base::ToLower(base::TrimSpace(part));
    if (name.empty()) continue;
    if (std::any_of(rows.begin(), rows.end(), [&](const StreamRow& r) { return r.Name == name; })) {
      continue;
    }
    const StreamRow* found = nullptr;
    for (const StreamRow& r : kStreams) {
      if (r.Name == name) found = &r;
    }
    if (!found) {
      return base::Error(
          fmt::format("unknown stream {}, supported streams: risk_detections, sign_ins, audit_logs",
                      base::Quote(name)));
    }
    rows.push_back(*found);
  }
  if (rows.empty()) return base::Error("no streams specified");
  return rows;
}

std::string Environment(const EntraIDConfig& c) {
  return c.Endpoint.empty() ? "enterprise" : c.Endpoint;
}

std::optional<EnvironmentRow> FindEnvironment(std::string_view name) {
  const mscloud::Cloud* cloud = mscloud::FindCloud(name);
  if (!cloud) return std::nullopt;
  EnvironmentRow row;
  row.LoginHost = trimSlashes(cloud->LoginEndpoint);
  row.GraphHost = https(cloud->GraphHost);
  row.Scope = row.GraphHost + "/.default";
  return row;
}

std::string LoginEndpointOf(const EntraIDConfig& c) {
  if (!c.LoginEndpoint.empty()) return trimSlashes(c.LoginEndpoint);
  auto row = FindEnvironment(Environment(c));
  return row ? row->LoginHost : "";
}

std::string GraphEndpointOf(const EntraIDConfig& c) {
  if (!c.GraphEndpoint.empty()) return trimSlashes(c.GraphEndpoint);
  auto row = FindEnvironment(Environment(c));
  return row ? row->GraphHost : "";
}

base::Expected<net::Url> CollectionEndpoint(std::string_view text) {
  const base::Error invalid("invalid Entra endpoint", base::ErrorKind::kInvalid);
  auto u = net::Url::Parse(text);
  if (!u || u->Host().empty() || (u->Scheme() != "https" && u->Scheme() != "http") ||
      u->HasUserInfo() || !u->Fragment().empty() || u->HasQuery() ||
      text.find('#') != std::string_view::npos || !u->HasAuthority()) {
    return invalid;
  }
  return *u;
}

base::Expected<void> EntraIDConfig::Validate() const {
  if (Lookback) TRY(Lookback->Validate());
  TRY(utils::ValidateClientOptions(ClientOptions));
  if (TenantID.empty()) return base::Error("missing tenant_id", base::ErrorKind::kInvalid);
  if (ClientID.empty()) return base::Error("missing client_id", base::ErrorKind::kInvalid);
  if (ClientSecret.empty()) return base::Error("missing client_secret", base::ErrorKind::kInvalid);
  if (!FindEnvironment(Environment(*this))) {
    return base::Error(fmt::format("invalid endpoint {}, supported endpoints: enterprise, "
                                   "gcc-gov, gcc-high-gov, dod-gov",
                                   base::Quote(Environment(*this))),
                       base::ErrorKind::kInvalid);
  }
  auto rows = ParseStreams(Streams);
  if (!rows) return base::Error("streams: " + rows.error().Text(), base::ErrorKind::kInvalid);
  return {};
}

}  // namespace vrx_entraid
