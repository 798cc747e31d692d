// Organization: the handle through which the rest of the system reaches the platform for one
// organization. It owns the Client, caches the organization's site URLs (fetched once,
// shared by concurrent callers), and carries every organization-level operation. One handle
// is shared by several threads.
//
// The operations are declared here grouped by resource; each resource has its own source
// file.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/expected.h"
#include "base/fields.h"
#include "lib/halvora/artifacts.h"
#include "lib/halvora/client.h"
#include "lib/halvora/dict.h"
#include "lib/halvora/rest_request.h"

namespace halvora {

struct SiteURLs {
  std::string Hv;
  std::string HvWss;  // the ingestion websocket host
  std::string EDR;
  std::string Logs;
  std::string Artifacts;  // the artifact ingest host
  std::string Replay;
  std::string Live;
  std::string Hooks;
  std::string Search;
  std::string Cases;
  std::string AI;
  std::string RegionCode;
  std::map<std::string, bool> PrivateEndpoints;

  // The eleven site keys, each present even when empty.
  std::map<std::string, std::string> ToMap() const;
};

struct SiteConnectivityInfo {
  SiteURLs URL;
  std::map<std::string, std::string> Certs;
  std::string SiteName;
};

struct OrgValueInfo {
  std::string Config;
  std::string Value;
};

struct OrganizationInformation {
  std::string OID;
  std::string SensorVersion;
  std::map<std::string, std::string> LatestVersions;
  int64_t NumberOutputs = 0;
  int64_t NumberInstallationKeys = 0;
  int64_t NumberRules = 0;
  std::string Name;
  int64_t SensorQuota = 0;
};

struct OnlineCount {
  int64_t Count = 0;
};

struct NewOrganizationData {
  std::string Oid;
};

struct NewOrganizationResponse {
  NewOrganizationData Data;
  bool Success = false;
};

struct Permission {
  std::string Name;
};

struct AuthorizeResult {
  std::string Ident;
  std::vector<Permission> Permissions;
};

class Organization {
 public:
  Organization(const Organization&) = delete;
  Organization& operator=(const Organization&) = delete;
  ~Organization();

  // ---- handle (organization.cpp)
  const std::string& GetOID() const { return client_->OID(); }
  HVLogger& Logger() const { return *logger_; }
  Organization& WithInvestigationID(std::string id);
  const std::string& InvestigationID() const { return invID_; }
  // Closes idle connections; the handle stays usable.
  void Close();

  // ---- credentials (organization.cpp)
  std::string GetCurrentJWT() const { return client_->GetCurrentJWT(); }
  // A new token, or "" when the exchange fails.
  std::string RefreshJWT(base::Duration lifetime);
  base::Expected<WhoAmIJsonResponse> WhoAmI() { return client_->WhoAmI(); }
  base::Expected<AuthorizeResult> Authorize(const std::vector<std::string>& permissions);
  base::Expected<void> ServiceRequest(ResponseTarget response, const std::string& serviceName,
                                      const Dict& request, bool isAsync);
  base::Expected<void> ExtensionRequest(ResponseTarget response, const std::string& extension,
                                        const std::string& action, const Dict& data,
                                        bool impersonate);

  // ---- site URLs (site_urls.cpp)
  base::Expected<std::map<std::string, std::string>> GetURLsWithContext(const base::Context& ctx);
  base::Expected<std::map<std::string, std::string>> GetURLs();
  base::Expected<SiteConnectivityInfo> GetSiteConnectivityInfo();
  // "https://host" for a site key, without trailing slashes.
  base::Expected<std::string> getServiceRoot(const std::string& key);

  // ---- organization (org_info.cpp)
  base::Expected<OrgValueInfo> OrgValueGet(const std::string& name);
  base::Expected<void> OrgValueSet(const std::string& name, const std::string& value);
  base::Expected<OrganizationInformation> GetInfo();
  base::Expected<int64_t> GetOnlineCount();
  // The template is sent as given when it is a string, else as YAML.
  base::Expected<NewOrganizationResponse> CreateOrganization(
      const std::string& location, const std::string& name,
      const std::optional<base::Value>& orgTemplate = std::nullopt);
  base::Expected<std::string> GetDeleteConfirmationToken();
  base::Expected<bool> DeleteOrganization(const std::string& confirmation);
  base::Expected<bool> SetQuota(int64_t quota);
  base::Expected<bool> AddToGroup(const std::string& groupID);

  // ---- generic calls (generic_requests.cpp)
  base::Expected<void> GenericGETRequest(const std::string& path, const Dict& query,
                                         ResponseTarget response);
  base::Expected<void> GenericPOSTRequest(const std::string& path, const Dict& form,
                                          ResponseTarget response);
  base::Expected<void> GenericDELETERequest(const std::string& path, ResponseTarget response);
  base::Expected<void> GenericPUTRequest(const std::string& path, const Dict& form,
                                         ResponseTarget response);
  base::Expected<void> GenericRequest(const std::string& method, const std::string& path,
                                      const std::optional<Dict>& data, ResponseTarget response);

  // ---- hive schemas and validation (hive.cpp)
  base::Expected<Dict> GetHiveSchema(const std::string& hiveName);
  base::Expected<Dict> ValidateHiveRecord(const std::string& hive, const std::string& partition,
                                          const std::string& key, const std::optional<Dict>& data);

  // ---- artifacts (artifacts.cpp)
  // Uploads size bytes read from data to the organization's artifact ingest host, in parts of
  // one MiB, up to ten at a time, the last marked "done". An empty payloadID draws one; an
  // empty artifactPath sends none.
  base::Expected<void> UploadArtifact(const ArtifactReader& data, uint64_t size,
                                      const std::string& hint, const std::string& source,
                                      uint64_t retentionDays, const std::string& payloadID,
                                      const std::string& artifactPath,
                                      const std::string& ingestionKey);
  base::Expected<void> CreateArtifactFromBytes(const std::string& source, std::string_view bytes,
                                               const std::string& hint, uint64_t retentionDays,
                                               const std::string& payloadID,
                                               const std::string& ingestionKey);
  base::Expected<void> CreateArtifactFromFile(const std::string& source, const std::string& path,
                                              const std::string& hint, const std::string& payloadID,
                                              uint64_t retentionDays,
                                              const std::string& ingestionKey);
  base::Expected<std::map<std::string, ArtifactRule>> ArtifactsRules();
  base::Expected<void> ArtifactRuleAdd(const std::string& ruleName, const ArtifactRule& rule);
  base::Expected<void> ArtifactRuleDelete(const std::string& ruleName);
  // The artifact's bytes, waiting until the deadline for an export to become ready.
  base::Expected<std::string> ExportArtifact(const std::string& artifactID, base::SysTime deadline);
  base::Expected<std::string> ExportArtifactThroughGCS(
      const base::Context& ctx, const std::string& artifactID, base::SysTime deadline,
      ArtifactStorage& storage, const std::string& bucket, const std::string& serviceCredentials);
  // The name of the exported object once it exists.
  base::Expected<std::string> ExportArtifactToGCS(const base::Context& ctx,
                                                  const std::string& artifactID,
                                                  base::SysTime deadline, ArtifactStorage& storage,
                                                  const std::string& bucket,
                                                  const std::string& serviceCredentials);

  // The client, for the resources built on this handle.
  Client& client() { return *client_; }

 private:
  friend base::Expected<std::shared_ptr<Organization>> NewOrganizationFromClientOptions(
      ClientOptions, std::shared_ptr<HVLogger>);
  explicit Organization(std::unique_ptr<Client> client);

  base::Expected<SiteConnectivityInfo> getSiteConnectivityInfo(const base::Context& ctx);
  // One reliableRequest with the default request on the background context.
  base::Expected<void> call(const std::string& method, const std::string& path, restRequest req);

  base::Expected<artifactExportResp> requestExport(const std::string& artifactID,
                                                   std::optional<URLValues> form);

  std::unique_ptr<Client> client_;
  std::shared_ptr<HVLogger> logger_;
  std::string invID_;

  // Guards the next three; never held while a request runs.
  std::mutex mCachedUrls_;
  std::condition_variable urlsChanged_;
  std::optional<SiteConnectivityInfo> cachedURLs_;
  bool urlsReady_ = false;  // true while a fetch is in progress
};

// Makes the handle and its client; nothing is sent.
base::Expected<std::shared_ptr<Organization>> NewOrganizationFromClientOptions(
    ClientOptions options, std::shared_ptr<HVLogger> logger);

}  // namespace halvora

template <>
inline constexpr auto base::kFields<halvora::SiteURLs> = base::Fields(
    base::Field("hv", &halvora::SiteURLs::Hv), base::Field("hv_wss", &halvora::SiteURLs::HvWss),
    base::Field("edr", &halvora::SiteURLs::EDR), base::Field("logs", &halvora::SiteURLs::Logs),
    base::Field("artifacts", &halvora::SiteURLs::Artifacts),
    base::Field("replay", &halvora::SiteURLs::Replay),
    base::Field("live", &halvora::SiteURLs::Live), base::Field("hooks", &halvora::SiteURLs::Hooks),
    base::Field("search", &halvora::SiteURLs::Search),
    base::Field("cases", &halvora::SiteURLs::Cases), base::Field("ai", &halvora::SiteURLs::AI),
    base::Field("region_code", &halvora::SiteURLs::RegionCode),
    base::Field("private_endpoints", &halvora::SiteURLs::PrivateEndpoints).OmitEmpty());

template <>
inline constexpr auto base::kFields<halvora::SiteConnectivityInfo> =
    base::Fields(base::Field("url", &halvora::SiteConnectivityInfo::URL),
                 base::Field("certs", &halvora::SiteConnectivityInfo::Certs),
                 base::Field("site_name", &halvora::SiteConnectivityInfo::SiteName));

template <>
inline constexpr auto base::kFields<halvora::OrgValueInfo> =
    base::Fields(base::Field("config", &halvora::OrgValueInfo::Config),
                 base::Field("value", &halvora::OrgValueInfo::Value));

template <>
inline constexpr auto base::kFields<halvora::OrganizationInformation> = base::Fields(
    base::Field("oid", &halvora::OrganizationInformation::OID).OmitEmpty(),
    base::Field("sensor_version", &halvora::OrganizationInformation::SensorVersion).OmitEmpty(),
    base::Field("latest_versions", &halvora::OrganizationInformation::LatestVersions).OmitEmpty(),
    base::Field("n_outputs", &halvora::OrganizationInformation::NumberOutputs).OmitEmpty(),
    base::Field("n_installation_keys", &halvora::OrganizationInformation::NumberInstallationKeys)
        .OmitEmpty(),
    base::Field("n_rules", &halvora::OrganizationInformation::NumberRules).OmitEmpty(),
    base::Field("name", &halvora::OrganizationInformation::Name).OmitEmpty(),
    base::Field("sensor_quota", &halvora::OrganizationInformation::SensorQuota).OmitEmpty());

template <>
inline constexpr auto base::kFields<halvora::OnlineCount> =
    base::Fields(base::Field("count", &halvora::OnlineCount::Count));

template <>
inline constexpr auto base::kFields<halvora::NewOrganizationData> =
    base::Fields(base::Field("oid", &halvora::NewOrganizationData::Oid));

template <>
inline constexpr auto base::kFields<halvora::NewOrganizationResponse> =
    base::Fields(base::Field("data", &halvora::NewOrganizationResponse::Data),
                 base::Field("success", &halvora::NewOrganizationResponse::Success));
