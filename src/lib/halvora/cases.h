// Cases: the organization's case management service, at its own site URL. Numbered cases
// carry notes and the detections, entities, telemetry events and artifacts attached to them;
// around them sit the service's reports, dashboard counts, configuration, assignees and
// organizations. Every operation but CreateCase is one call to the service, whose JSON reply is
// returned as it came (a null Dict for an empty body or JSON null); CreateCase goes through the
// platform's extension request. Identifiers are the service's own and are passed back as given,
// each escaped as one path segment; an empty one, "." and ".." are refused before anything is
// sent. The plain forms run on a context that is never cancelled.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/expected.h"
#include "lib/halvora/dict.h"

namespace halvora {

class Organization;
class RestCall;

// Empty fields are not sent; lists are sent joined by commas.
struct CaseListFilters {
  std::vector<std::string> Status;
  std::vector<std::string> Severity;
  std::vector<std::string> Classification;
  std::string Assignee;
  std::string Search;
  std::string SensorID;
  std::vector<std::string> Tag;
  std::string Sort;
  std::string Order;
  int64_t PageSize = 0;  // not sent when 0; a negative size is the service's to refuse
  std::string PageToken;
};

struct CreateCaseOptions {
  Dict Detection;  // not sent when null
  std::string Severity;
  std::string Summary;
};

struct AddNoteOptions {
  std::string NoteType;
  std::optional<bool> IsPublic;  // sent whenever present, false included
};

struct EntityOptions {
  std::string Note;
  std::string Verdict;
};

struct TelemetryOptions {
  std::string Note;
  std::string Verdict;
};

struct ArtifactOptions {
  std::string ArtifactType;
  std::string Note;
  std::string Verdict;
};

// Made by Organization::Cases(); valid while the organization is.
class Cases {
 public:
  explicit Cases(Organization& org) : org_(org) {}

  base::Expected<Dict> ListCases(const CaseListFilters& filters = {});
  base::Expected<Dict> ListCasesWithContext(const base::Context& ctx,
                                            const CaseListFilters& filters = {});
  base::Expected<Dict> GetCase(int64_t caseNumber);
  base::Expected<Dict> GetCaseWithContext(const base::Context& ctx, int64_t caseNumber);
  // Through the cases extension, with its own limit and retries; needs no cases site URL.
  base::Expected<Dict> CreateCase(const CreateCaseOptions& options);
  // Null members of fields are left out; the caller's map is not changed.
  base::Expected<Dict> UpdateCase(int64_t caseNumber, const Dict& fields);
  base::Expected<Dict> UpdateCaseWithContext(const base::Context& ctx, int64_t caseNumber,
                                             const Dict& fields);
  base::Expected<Dict> BulkUpdate(const std::vector<int64_t>& caseNumbers, const Dict& fields);
  base::Expected<Dict> BulkUpdateWithContext(const base::Context& ctx,
                                             const std::vector<int64_t>& caseNumbers,
                                             const Dict& fields);
  base::Expected<Dict> Merge(int64_t targetCaseNumber, const std::vector<int64_t>& sourceNumbers);
  base::Expected<Dict> MergeWithContext(const base::Context& ctx, int64_t targetCaseNumber,
                                        const std::vector<int64_t>& sourceNumbers);

  base::Expected<Dict> AddNote(int64_t caseNumber, const std::string& content,
                               const AddNoteOptions& options = {});
  base::Expected<Dict> AddNoteWithContext(const base::Context& ctx, int64_t caseNumber,
                                          const std::string& content,
                                          const AddNoteOptions& options = {});
  base::Expected<Dict> UpdateNoteVisibility(int64_t caseNumber, const std::string& noteID,
                                            bool isPublic);
  base::Expected<Dict> UpdateNoteVisibilityWithContext(const base::Context& ctx, int64_t caseNumber,
                                                       const std::string& noteID, bool isPublic);

  base::Expected<Dict> ListDetections(int64_t caseNumber);
  base::Expected<Dict> ListDetectionsWithContext(const base::Context& ctx, int64_t caseNumber);
  base::Expected<Dict> AddDetection(int64_t caseNumber, const Dict& detection);
  base::Expected<Dict> AddDetectionWithContext(const base::Context& ctx, int64_t caseNumber,
                                               const Dict& detection);
  base::Expected<Dict> RemoveDetection(int64_t caseNumber, const std::string& detectionID);
  base::Expected<Dict> RemoveDetectionWithContext(const base::Context& ctx, int64_t caseNumber,
                                                  const std::string& detectionID);

  base::Expected<Dict> ListEntities(int64_t caseNumber);
  base::Expected<Dict> ListEntitiesWithContext(const base::Context& ctx, int64_t caseNumber);
  base::Expected<Dict> AddEntity(int64_t caseNumber, const std::string& entityType,
                                 const std::string& entityValue, const EntityOptions& options = {});
  base::Expected<Dict> AddEntityWithContext(const base::Context& ctx, int64_t caseNumber,
                                            const std::string& entityType,
                                            const std::string& entityValue,
                                            const EntityOptions& options = {});
  base::Expected<Dict> UpdateEntity(int64_t caseNumber, const std::string& entityID,
                                    const EntityOptions& options);
  base::Expected<Dict> UpdateEntityWithContext(const base::Context& ctx, int64_t caseNumber,
                                               const std::string& entityID,
                                               const EntityOptions& options);
  base::Expected<Dict> RemoveEntity(int64_t caseNumber, const std::string& entityID);
  base::Expected<Dict> RemoveEntityWithContext(const base::Context& ctx, int64_t caseNumber,
                                               const std::string& entityID);
  // Across the organization's cases; both values are sent even when empty.
  base::Expected<Dict> SearchEntities(const std::string& entityType,
                                      const std::string& entityValue);
  base::Expected<Dict> SearchEntitiesWithContext(const base::Context& ctx,
                                                 const std::string& entityType,
                                                 const std::string& entityValue);

  base::Expected<Dict> ListTelemetry(int64_t caseNumber);
  base::Expected<Dict> ListTelemetryWithContext(const base::Context& ctx, int64_t caseNumber);
  base::Expected<Dict> AddTelemetry(int64_t caseNumber, const Dict& event,
                                    const TelemetryOptions& options = {});
  base::Expected<Dict> AddTelemetryWithContext(const base::Context& ctx, int64_t caseNumber,
                                               const Dict& event,
                                               const TelemetryOptions& options = {});
  base::Expected<Dict> UpdateTelemetry(int64_t caseNumber, const std::string& telemetryID,
                                       const TelemetryOptions& options);
  base::Expected<Dict> UpdateTelemetryWithContext(const base::Context& ctx, int64_t caseNumber,
                                                  const std::string& telemetryID,
                                                  const TelemetryOptions& options);
  base::Expected<Dict> RemoveTelemetry(int64_t caseNumber, const std::string& telemetryID);
  base::Expected<Dict> RemoveTelemetryWithContext(const base::Context& ctx, int64_t caseNumber,
                                                  const std::string& telemetryID);

  base::Expected<Dict> ListArtifacts(int64_t caseNumber);
  base::Expected<Dict> ListArtifactsWithContext(const base::Context& ctx, int64_t caseNumber);
  base::Expected<Dict> AddArtifact(int64_t caseNumber, const std::string& path,
                                   const std::string& source, const ArtifactOptions& options = {});
  base::Expected<Dict> AddArtifactWithContext(const base::Context& ctx, int64_t caseNumber,
                                              const std::string& path, const std::string& source,
                                              const ArtifactOptions& options = {});
  base::Expected<Dict> RemoveArtifact(int64_t caseNumber, const std::string& artifactID);
  base::Expected<Dict> RemoveArtifactWithContext(const base::Context& ctx, int64_t caseNumber,
                                                 const std::string& artifactID);

  // The case with its detections, entities, telemetry and artifacts, each the whole reply of
  // its list call, read one after another; the first failure is returned alone.
  base::Expected<Dict> ExportCase(int64_t caseNumber);
  base::Expected<Dict> ExportCaseWithContext(const base::Context& ctx, int64_t caseNumber);

  // groupBy is not sent when empty.
  base::Expected<Dict> ReportSummary(const std::string& from, const std::string& to,
                                     const std::string& groupBy);
  base::Expected<Dict> ReportSummaryWithContext(const base::Context& ctx, const std::string& from,
                                                const std::string& to, const std::string& groupBy);
  base::Expected<Dict> DashboardCounts();
  base::Expected<Dict> DashboardCountsWithContext(const base::Context& ctx);
  base::Expected<Dict> GetConfig();
  base::Expected<Dict> GetConfigWithContext(const base::Context& ctx);
  // The configuration is sent as it is.
  base::Expected<Dict> SetConfig(const Dict& config);
  base::Expected<Dict> SetConfigWithContext(const base::Context& ctx, const Dict& config);
  base::Expected<Dict> ListAssignees();
  base::Expected<Dict> ListAssigneesWithContext(const base::Context& ctx);
  base::Expected<Dict> ListOrgs();
  base::Expected<Dict> ListOrgsWithContext(const base::Context& ctx);

 private:
  const std::string& oid() const;
  base::Expected<Dict> request(const base::Context& ctx, RestCall call);
  // The same with a JSON body.
  base::Expected<Dict> request(const base::Context& ctx, RestCall call, const base::Value& body);

  Organization& org_;
};

}  // namespace halvora
