// Organization: the handle through which the rest of the system reaches the platform for one
// organization. It owns the Client, caches the organization's site URLs (fetched once,
// shared by concurrent callers), and carries every organization-level operation. One handle
// is shared by several threads.
//
// Only declarations live here, grouped by resource, each group defined in the source file
// named beside it; the records a group uses are declared in that resource's own header.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/expected.h"
#include "base/json.h"
#include "base/task_group.h"
#include "lib/halvora/client_options.h"
#include "lib/halvora/rest_request.h"
#include "lib/halvora/site_urls.h"
#include "lib/halvora/stream_settings.h"

namespace halvora {

class Client;
class Spout;
class FutureResults;
struct Sensor;
struct ListSensorsOptions;
struct ListSensorsIterativeOptions;
struct SensorListPage;
class HVLogger;
class ArtifactStorage;
struct WhoAmIJsonResponse;
struct OrgValueInfo;
struct OrganizationInformation;
struct NewOrganizationResponse;
struct AuthorizeResult;
struct ArtifactRule;
struct artifactExportResp;
struct CoreDRRule;
struct NewDRRuleOptions;
struct FPRule;
struct FPRuleOptions;
struct InstallationKey;
struct ExfilRulesType;
struct ExfilRuleEvent;
struct ExfilRuleWatch;
struct IntegrityRule;
struct YaraRule;
struct YaraSource;
struct OutputConfig;
class ResourcesByCategory;
struct OrgConfig;
struct SyncOptions;
struct SyncHiveData;
struct SyncPushResult;
struct HttpAnswer;
struct QueryRequest;
struct QueryResponse;
class QueryIterator;
struct ReplayDRRuleRequest;
struct ReplayDRRuleResponse;
struct ValidationResponse;
struct BillingEstimate;
struct QueryValidationResult;
struct VRXMappingValidationRequest;
struct VRXMappingValidationResponse;
struct IOCSearchParams;
struct IOCSummaryResponse;
struct IOCLocationsResponse;
struct HostnameSearchResult;
struct InsightObjectsRequest;
struct InsightObjectsResponse;
struct InsightObjectsPerObjectResponse;
struct InsightObjectsBatchRequest;
struct InsightObjectBatchResponse;
struct Stats;
struct DetStats;
struct EventContainer;
struct HistoricalDetectionsRequest;
struct HistoricalDetectionsResponse;
struct HistoricEventsRequest;
class HistoricEventStream;
struct OpenSearchQueriesFilters;
struct OpenSearchQueries;
struct OpenSearchQuery;
struct SearchLimits;
class AISessions;
class Cases;
class Feedback;
class Vulnerability;
struct BillingOrgStatus;
struct BillingOrgDetails;
struct BillingPlan;
struct SkuDefinition;
struct BillingUserAuthRequirements;
struct AddUserResponse;
struct OrgUsersPermissions;
struct SetUserRoleResponse;
struct GetAuditLogsOptions;
struct MassTagResult;
struct OrgError;
struct UserOrgInfo;
struct ListUserOrgsOptions;
struct APIKeyInfo;
struct APIKeyCreate;
struct MITREReport;
struct SensorTimeData;
struct Payload;
struct Schemas;
struct SchemaResponse;
class WebhookSender;
using DRRuleFilter = std::function<void(std::map<std::string, std::string>&)>;

// Reads up to max bytes into buf; 0 means the data has ended.
using ArtifactReader = std::function<base::Expected<size_t>(char* buf, size_t max)>;

class Organization {
 public:
  Organization(const Organization&) = delete;
  Organization& operator=(const Organization&) = delete;
  ~Organization();

  // ---- handle (organization.cpp)
  const std::string& GetOID() const;
  HVLogger& Logger() const;
  Organization& WithInvestigationID(std::string id);
  const std::string& InvestigationID() const;
  // Shuts down the live output stream started on this handle, if any, and closes idle
  // connections; the handle stays usable.
  void Close();
  // The client, for the resources built on this handle.
  Client& client();

  // ---- credentials (organization.cpp)
  std::string GetCurrentJWT() const;
  // A new token, or "" when the exchange fails.
  std::string RefreshJWT(base::Duration lifetime);
  base::Expected<WhoAmIJsonResponse> WhoAmI();
  base::Expected<AuthorizeResult> Authorize(const std::vector<std::string>& permissions);
  base::Expected<void> ServiceRequest(ResponseTarget response, const std::string& serviceName,
                                      const Dict& request, bool isAsync);
  base::Expected<void> ExtensionRequest(ResponseTarget response, const std::string& extension,
                                        const std::string& action, const Dict& data,
                                        bool impersonate);

  // ---- live output stream (spout.cpp)
  // Where and how streams made on this handle connect; set before making one.
  Organization& WithStreamSettings(StreamSettings settings);
  const StreamSettings& GetStreamSettings() const;
  // Makes and starts the handle's "event" stream for interactive tasking, unless it has one
  // (a stopped one included). Needs the investigation id.
  base::Expected<void> MakeInteractive();

  // ---- sensors and tags (sensor.cpp)
  // Always a sensor; a failed lookup shows in its LastError.
  Sensor GetSensor(const std::string& sid);
  std::map<std::string, Sensor> GetSensors(const std::vector<std::string>& sids);
  base::Expected<std::map<std::string, bool>> ActiveSensors(const std::vector<std::string>& sids);
  base::Expected<std::vector<std::string>> GetAllTags();
  base::Expected<std::map<std::string, std::vector<std::string>>> GetSensorsWithTag(
      const std::string& tag);
  base::Expected<std::map<std::string, Sensor>> ListSensors();
  base::Expected<std::map<std::string, Sensor>> ListSensors(const ListSensorsOptions& options);
  base::Expected<std::map<std::string, Sensor>> ListSensorsFromSelector(
      const std::string& selector);
  // One page; pass its token back for the next.
  base::Expected<SensorListPage> ListSensorsFromSelectorIteratively(
      const base::Context& ctx, const std::string& selector, const std::string& continuationToken,
      const ListSensorsIterativeOptions& options);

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

  // ---- detection and response rules (dr_rule.cpp)
  // Rule name to the rule as the platform gives it; WithNamespace lists one namespace.
  base::Expected<std::map<std::string, Dict>> DRRules(
      const std::vector<DRRuleFilter>& filters = {});
  // Without options the rule is added enabled, not replacing, in no namespace, without expiry.
  base::Expected<void> DRRuleAdd(const std::string& name, const base::Value& detection,
                                 const base::Value& response);
  base::Expected<void> DRRuleAdd(const std::string& name, const base::Value& detection,
                                 const base::Value& response, const NewDRRuleOptions& options);
  base::Expected<void> DRRuleDelete(const std::string& name,
                                    const std::vector<DRRuleFilter>& filters = {});

  // ---- false-positive rules (fp_rule.cpp)
  base::Expected<std::map<std::string, FPRule>> FPRules();
  base::Expected<void> FPRuleAdd(const std::string& name, const base::Value& detection);
  base::Expected<void> FPRuleAdd(const std::string& name, const base::Value& detection,
                                 const FPRuleOptions& options);
  base::Expected<void> FPRuleDelete(const std::string& name);

  // ---- installation keys (installation_keys.cpp)
  base::Expected<std::vector<halvora::InstallationKey>> InstallationKeys();
  base::Expected<halvora::InstallationKey> InstallationKey(const std::string& iid);
  // The id the platform gives the key; a key that carries an id replaces that key.
  base::Expected<std::string> AddInstallationKey(const halvora::InstallationKey& key);
  base::Expected<void> DelInstallationKey(const std::string& iid);

  // ---- exfil rules (exfil.cpp)
  base::Expected<ExfilRulesType> ExfilRules();
  base::Expected<void> ExfilRuleEventAdd(const std::string& name, const ExfilRuleEvent& rule);
  base::Expected<void> ExfilRuleEventDelete(const std::string& name);
  base::Expected<void> ExfilRuleWatchAdd(const std::string& name, const ExfilRuleWatch& rule);
  base::Expected<void> ExfilRuleWatchDelete(const std::string& name);

  // ---- integrity rules (integrity.cpp)
  base::Expected<std::map<std::string, IntegrityRule>> IntegrityRules();
  base::Expected<void> IntegrityRuleAdd(const std::string& name, const IntegrityRule& rule);
  base::Expected<void> IntegrityRuleDelete(const std::string& name);

  // ---- yara rules and sources (yara.cpp)
  base::Expected<std::map<std::string, YaraRule>> YaraListRules();
  base::Expected<void> YaraRuleAdd(const std::string& name, const YaraRule& rule);
  base::Expected<void> YaraRuleDelete(const std::string& name);
  // Literal sources come with their content and an empty source.
  base::Expected<std::map<std::string, YaraSource>> YaraListSources();
  base::Expected<void> YaraSourceAdd(const std::string& name, const YaraSource& source);
  base::Expected<void> YaraSourceDelete(const std::string& name);
  base::Expected<std::string> YaraGetSource(const std::string& sourceName);

  // ---- outputs (output.cpp)
  base::Expected<void> OutputsGeneric(ResponseTarget target);
  // Fails with ErrResourceNotFound when the listing has no entry for the organization.
  base::Expected<std::map<std::string, OutputConfig>> Outputs();
  base::Expected<OutputConfig> OutputAdd(const OutputConfig& output);
  base::Expected<Dict> OutputDel(const std::string& name);

  // ---- extensions (extension.cpp)
  base::Expected<std::vector<std::string>> Extensions();
  base::Expected<void> SubscribeToExtension(const std::string& name);
  base::Expected<void> UnsubscribeFromExtension(const std::string& name);
  base::Expected<void> ReKeyExtension(const std::string& name);
  base::Expected<Dict> GetExtensionSchema(const std::string& name);

  // ---- resource subscriptions (resource.cpp)
  base::Expected<ResourcesByCategory> Resources();
  base::Expected<void> ResourceSubscribe(const std::string& name, const std::string& category);
  base::Expected<void> ResourceUnsubscribe(const std::string& name, const std::string& category);

  // ---- configuration sync (sync_fetch.cpp, sync_push.cpp)
  // The organization's configuration, for the sections the options switch on.
  base::Expected<OrgConfig> SyncFetch(const SyncOptions& options);
  // Applies the document section by section; see SyncPushResult.
  SyncPushResult SyncPush(const OrgConfig& doc, const SyncOptions& options);
  // The document configFile names, with its includes, through the options' loader.
  SyncPushResult SyncPushFromFiles(const std::string& configFile, const SyncOptions& options);

  // ---- queries (query.cpp); one attempt each on the replay service, with the token held
  base::Expected<QueryResponse> Query(const QueryRequest& request);
  base::Expected<QueryResponse> QueryWithContext(const base::Context& ctx,
                                                 const QueryRequest& request);
  // Sends nothing yet; each Next sends one page.
  base::Expected<QueryIterator> QueryAll(const QueryRequest& request);
  base::Expected<QueryIterator> QueryAllWithContext(const base::Context& ctx,
                                                    const QueryRequest& request);

  // ---- rule replay (replay.cpp); a refusal shows in the response's Error
  base::Expected<ReplayDRRuleResponse> ReplayDRRule(const ReplayDRRuleRequest& request);
  base::Expected<ReplayDRRuleResponse> ReplayDRRuleWithContext(const base::Context& ctx,
                                                               const ReplayDRRuleRequest& request);

  // ---- validation and billing estimates (validation.cpp); an invalid query, rule or mapping
  // is a result, not an error, but a failed estimate is an error
  base::Expected<ValidationResponse> ValidateHVQLQuery(const std::string& query);
  base::Expected<ValidationResponse> ValidateHVQLQueryWithContext(const base::Context& ctx,
                                                                  const std::string& query);
  base::Expected<BillingEstimate> EstimateHVQLQueryBilling(const std::string& query);
  base::Expected<BillingEstimate> EstimateHVQLQueryBillingWithContext(const base::Context& ctx,
                                                                      const std::string& query);
  base::Expected<QueryValidationResult> ValidateAndEstimateHVQLQuery(const std::string& query);
  base::Expected<QueryValidationResult> ValidateAndEstimateHVQLQueryWithContext(
      const base::Context& ctx, const std::string& query);
  base::Expected<ValidationResponse> ValidateDRRule(const Dict& rule);
  base::Expected<ValidationResponse> ValidateDRRuleWithContext(const base::Context& ctx,
                                                               const Dict& rule);
  base::Expected<VRXMappingValidationResponse> ValidateVRXMapping(
      const VRXMappingValidationRequest& request);
  base::Expected<VRXMappingValidationResponse> ValidateVRXMappingWithContext(
      const base::Context& ctx, const VRXMappingValidationRequest& request);

  // ---- indicator and object searches (insight_objects.cpp)
  base::Expected<IOCSummaryResponse> SearchIOCSummary(const IOCSearchParams& params);
  base::Expected<IOCLocationsResponse> SearchIOCLocations(const IOCSearchParams& params);
  base::Expected<std::vector<HostnameSearchResult>> SearchHostname(const std::string& hostname);
  base::Expected<InsightObjectsResponse> InsightObjects(const InsightObjectsRequest& request);
  base::Expected<InsightObjectsPerObjectResponse> InsightObjectsPerObject(
      const InsightObjectsRequest& request);
  base::Expected<InsightObjectBatchResponse> InsightObjectsBatch(
      const InsightObjectsBatchRequest& request);

  // ---- retained event data (retention.cpp)
  base::Expected<Stats> OnlineStats(int64_t start, int64_t end);
  base::Expected<Stats> TrafficStats(int64_t start, int64_t end);
  base::Expected<DetStats> DetectionStats(int64_t start, int64_t end);
  base::Expected<EventContainer> EventByAtom(const std::string& sid, const std::string& atom);
  base::Expected<HistoricalDetectionsResponse> HistoricalDetections(
      const HistoricalDetectionsRequest& request);
  // The sensor's events as a stream; none when the request names an output to send them to.
  base::Expected<std::unique_ptr<HistoricEventStream>> GetHistoricEvents(
      const std::string& sid, const HistoricEventsRequest& request);

  // ---- open searches (search_queries.cpp), on the search service
  base::Expected<OpenSearchQueries> ListOpenQueries(const OpenSearchQueriesFilters& filters);
  base::Expected<OpenSearchQueries> ListOpenQueriesWithContext(
      const base::Context& ctx, const OpenSearchQueriesFilters& filters);
  // Every page of 200, each query once, in order of first appearance.
  base::Expected<std::vector<OpenSearchQuery>> ListAllOpenQueries(const base::Context& ctx,
                                                                  const std::string& state);
  base::Expected<SearchLimits> GetSearchLimits();
  base::Expected<SearchLimits> GetSearchLimitsWithContext(const base::Context& ctx);

  // ---- AI sessions (ai_sessions.cpp) and memory (ai_memory.cpp)
  // A handle on the AI session service for this organization; nothing is sent.
  AISessions AI();
  base::Expected<void> SetAIMemory(const std::string& recordName, const std::string& key,
                                   const std::string& value);
  base::Expected<void> DeleteAIMemory(const std::string& recordName, const std::string& key);

  // ---- extensions' handles (vulnerability.cpp, feedback.cpp): new on each call, valid while
  // this handle is
  halvora::Feedback Feedback();
  halvora::Vulnerability Vulnerability();

  // ---- cases service (cases.cpp): a new handle on each call, valid while this handle is
  halvora::Cases Cases();

  // ---- billing (billing.cpp)
  base::Expected<BillingOrgStatus> GetBillingOrgStatus();
  base::Expected<BillingOrgDetails> GetBillingOrgDetails();
  // Year 2000 to 3000, month 1 to 12; an empty format asks for the platform's default.
  base::Expected<Dict> GetBillingInvoiceURL(int year, int month, const std::string& format);
  base::Expected<std::vector<SkuDefinition>> GetBillingSkuDefinitions();
  base::Expected<std::vector<BillingPlan>> GetBillingAvailablePlans();
  base::Expected<BillingUserAuthRequirements> GetBillingUserAuthRequirements();

  // ---- ingestion keys (ingestion_keys.cpp)
  // Fails with "no ingestion keys" when the answer has none.
  base::Expected<Dict> GetIngestionKeys();
  base::Expected<Dict> SetIngestionKeys(const std::string& name);
  base::Expected<Dict> DelIngestionKeys(const std::string& name);

  // ---- organization extras (org_extras.cpp)
  // Every page until the cursor runs out or the options' limit is reached.
  base::Expected<std::vector<Dict>> GetAuditLogs(const GetAuditLogsOptions& options);
  base::Expected<std::vector<Dict>> GetAuditLogsWithContext(const base::Context& ctx,
                                                            const GetAuditLogsOptions& options);
  base::Expected<Dict> GetQuotaUsage();
  base::Expected<Dict> GetGroupLogs(const std::string& groupID);
  base::Expected<Dict> ResolveARL(const std::string& arl);
  base::Expected<Dict> RenameOrg(const std::string& name);
  base::Expected<Dict> ExportSensors();
  // Extension name to its definition.
  base::Expected<Dict> ListAvailableExtensions();
  // Tags (or untags) every sensor the selector lists, one after the other. The result counts
  // what was done even when the error, which only a failed listing gives, is set.
  [[nodiscard]] std::pair<MassTagResult, std::optional<base::Error>> MassTag(
      const std::string& selector, const std::string& tag, int64_t ttlSeconds);
  [[nodiscard]] std::pair<MassTagResult, std::optional<base::Error>> MassUntag(
      const std::string& selector, const std::string& tag);

  // ---- organization records and API keys (organization_ext.cpp)
  base::Expected<Dict> GetUsageStats();
  base::Expected<std::vector<OrgError>> GetOrgErrors();
  base::Expected<void> DismissOrgError(const std::string& errorID);
  // The organizations of one page and the total the platform counts.
  base::Expected<std::pair<std::vector<UserOrgInfo>, int64_t>> ListUserOrgsWithOptions();
  base::Expected<std::pair<std::vector<UserOrgInfo>, int64_t>> ListUserOrgsWithOptions(
      const ListUserOrgsOptions& options);
  base::Expected<std::vector<UserOrgInfo>> ListUserOrgs(
      std::optional<int64_t> offset = std::nullopt, std::optional<int64_t> limit = std::nullopt,
      std::optional<std::string> filter = std::nullopt,
      std::optional<std::string> sortBy = std::nullopt,
      std::optional<std::string> sortOrder = std::nullopt);
  base::Expected<std::vector<APIKeyInfo>> GetAPIKeys();
  base::Expected<APIKeyCreate> CreateAPIKey(const std::string& name,
                                            const std::vector<std::string>& perms);
  base::Expected<APIKeyCreate> CreateAPIKeyWithOptions(const std::string& name,
                                                       const std::vector<std::string>& perms,
                                                       const std::string& allowedIPRange);
  base::Expected<void> DeleteAPIKey(const std::string& keyHash);
  base::Expected<MITREReport> GetMITREReport();
  // A span of more than 30 days is refused before anything is sent.
  base::Expected<SensorTimeData> GetTimeWhenSensorHasData(const std::string& sid, int64_t start,
                                                          int64_t end);

  // ---- users (users.cpp)
  base::Expected<std::vector<std::string>> GetUsers();
  base::Expected<AddUserResponse> AddUser(const std::string& email, bool invite,
                                          const std::string& role);
  base::Expected<void> RemoveUser(const std::string& email);
  base::Expected<OrgUsersPermissions> GetUsersPermissions();
  base::Expected<void> AddUserPermission(const std::string& email, const std::string& permission);
  base::Expected<void> RemoveUserPermission(const std::string& email,
                                            const std::string& permission);
  base::Expected<SetUserRoleResponse> SetUserRole(const std::string& email,
                                                  const std::string& role);

  // ---- payloads (payloads.cpp); the bytes go through signed URLs, without credentials
  base::Expected<std::map<std::string, halvora::Payload>> Payloads();
  // The payload's bytes; a signed URL that answers with anything but 200 is an error.
  base::Expected<std::string> Payload(const std::string& name);
  base::Expected<void> DeletePayload(const std::string& name);
  base::Expected<void> CreatePayloadFromBytes(const std::string& name, std::string_view bytes);
  // The reader's content is streamed, its length unstated.
  base::Expected<void> CreatePayloadFromReader(const std::string& name,
                                               const ArtifactReader& reader);

  // ---- schemas (schemas.cpp)
  base::Expected<Schemas> GetSchemas();
  base::Expected<Schemas> GetSchemasForPlatform(const std::string& platform);
  // In no particular order.
  base::Expected<std::vector<std::string>> GetPlatformNames();
  base::Expected<SchemaResponse> GetSchema(const std::string& eventType);
  // Whether the platform reports success.
  base::Expected<bool> ResetSchemas();

  // ---- webhooks (webhook.cpp)
  // A sender to the organization's hook of that name; nothing is sent yet.
  base::Expected<WebhookSender> NewWebhookSender(const std::string& hookName,
                                                 const std::string& secret);

 private:
  friend class QueryIterator;
  // The replay service's URL, from the site URLs (fetched without the caller's context).
  base::Expected<std::string> replayServiceURL();
  // One JSON POST of its own, bounded by limit; no token is obtained or refreshed, and the
  // answer is whatever its status. executeText names a failed exchange.
  base::Expected<HttpAnswer> postJSON(const base::Context& ctx, const std::string& url,
                                      const base::Value& body, base::Duration limit,
                                      std::string_view executeText);
  base::Expected<QueryResponse> queryPage(const base::Context& ctx, const std::string& url,
                                          const QueryRequest& request);
  friend base::Expected<std::map<std::string, std::map<std::string, SyncHiveData>>> syncFetchHive(
      Organization& org, const std::map<std::string, bool>& hives);
  friend base::Expected<std::shared_ptr<Organization>> NewOrganizationFromClientOptions(
      ClientOptions, std::shared_ptr<HVLogger>);
  explicit Organization(std::unique_ptr<Client> client);
  friend class Spout;
  friend class AISessions;
  friend struct Sensor;
  // What the stream's header and the AI service's calls carry from the client's fixed options.
  const std::string& streamAPIKey() const;
  const std::string& streamUserID() const;
  // Routes the tracking id's answers on the handle's stream to `future` for ttl.
  void registerTracking(const std::string& trackingID, std::shared_ptr<FutureResults> future,
                        base::Duration ttl);
  base::Expected<std::map<std::string, Sensor>> listAllSensors(
      const std::string& selector, const std::optional<ListSensorsOptions>& options);

  base::Expected<SiteConnectivityInfo> getSiteConnectivityInfo(const base::Context& ctx);
  // One reliableRequest with the default request on the background context.
  base::Expected<void> call(const std::string& method, const std::string& path, restRequest req);

  base::Expected<artifactExportResp> requestExport(const std::string& artifactID,
                                                   std::optional<URLValues> form);

  std::unique_ptr<Client> client_;
  std::shared_ptr<HVLogger> logger_;
  std::string invID_;
  StreamSettings streamSettings_;

  // Guards spout_, which once set stays set: a stopped stream is never replaced.
  std::mutex spoutMutex_;
  std::shared_ptr<Spout> spout_;

  // Guards the next three; never held while a request runs.
  std::mutex mCachedUrls_;
  std::condition_variable urlsChanged_;
  std::optional<SiteConnectivityInfo> cachedURLs_;
  bool urlsReady_ = false;  // true while a fetch is in progress

  // Reads that may outlive the call that started them (the hives of a fetch that failed);
  // declared last, so they end before anything they use goes.
  base::TaskGroup tasks_;
};

// Makes the handle and its client; nothing is sent.
base::Expected<std::shared_ptr<Organization>> NewOrganizationFromClientOptions(
    ClientOptions options, std::shared_ptr<HVLogger> logger);

}  // namespace halvora
