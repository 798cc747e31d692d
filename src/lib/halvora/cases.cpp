/*
 * Turns each case operation into a request to the cases service and returns the JSON reply as a
 * Dict. A WithContext method builds a RestCall, through onCase when the path lies under one case,
 * and passes it to request. The overload with a body checks and serializes it, then hands over to
 * the one without, which attaches the context and sends through GetFromService. CreateCase alone
 * takes another path, the organization's ExtensionRequest. The plain forms at the end only supply
 * a context, and the one state shared by all is the reference to the organization.
 */
#include "lib/halvora/cases.h"

#include <fmt/format.h>

#include <cmath>
#include <utility>

#include "base/error.h"
#include "lib/halvora/organization.h"
#include "lib/halvora/rest_call.h"
#include "lib/halvora/service_call.h"

namespace halvora {
namespace {

// Shared by every request sent through GetFromService here. The {method} and {path} marks in the
// last text are not filled in by this file; they go to the service call as they stand.
constexpr ServiceRoute kCasesService{"cases", "/api/v1/", "failed to resolve cases service root",
                                     "cases request failed ({method} {path})"};

// One of a case's own resources, "cases/<number>/...", which the service finds by "oid".
RestCall onCase(std::string method, int64_t caseNumber, std::vector<std::string> below,
                const std::string& oid) {
  // The segments stay separate rather than being joined with slashes here, so that an identifier
  // containing a slash is still one segment. Case 42 with {"entities", "e7"} gives
  // cases/42/entities/e7 with oid in the query. The list below is taken by value, which lets its
  // strings be moved.
  std::vector<std::string> segments{"cases", std::to_string(caseNumber)};
  for (std::string& s : below) segments.push_back(std::move(s));
  RestCall call(std::move(method), std::move(segments));
  call.Query("oid", oid);
  return call;
}

// JSON has no NaN or infinity. The writer puts null in their place, which the service would
// store as the member's new value, so a body holding one is refused rather than sent altered.
const char* unwritable(const base::Value& v) {
  // Only doubles need the test, since an integer is always finite.
  if (v.is_double() && !std::isfinite(v.get_double())) {
    return std::isnan(v.get_double()) ? "NaN" : v.get_double() > 0 ? "+Inf" : "-Inf";
  }
  // The search goes depth first and stops at the first hit, so {"a": [1, NaN]} yields "NaN"
  // without telling where it was found. The recursion goes as deep as the value is nested.
  if (v.is_array()) {
    for (const base::Value& e : v.get_array()) {
      if (const char* what = unwritable(e)) return what;
    }
  }
  if (v.is_object()) {
    for (const auto& member : v.get_object()) {
      if (const char* what = unwritable(member.value())) return what;
    }
  }
  // Null means that the whole value can be written. The other results are string literals, so the
  // caller may keep the pointer without owning it.
  return nullptr;
}

// An empty text counts as not given: its key is left out of the body instead of being sent as "".
// Texts that must be sent even when empty are put in the body directly.
void putText(base::Object& body, const char* key, const std::string& value) {
  if (!value.empty()) body[key] = value;
}

// Order and duplicates are kept, and an empty list becomes an empty array, not null.
base::Value numbers(const std::vector<int64_t>& list) {
  base::Array out;
  out.reserve(list.size());
  for (const int64_t n : list) out.emplace_back(n);
  return out;
}

// A copy: the caller's map stays as it was.
base::Object withoutNulls(const Dict& fields) {
  // Only the top level is filtered. {"a": null, "b": {"c": null}} becomes {"b": {"c": null}}, and
  // if all members are null the result is an empty object.
  base::Object out;
  for (const auto& member : fields) {
    if (!member.value().is_null()) out[member.key()] = member.value();
  }
  return out;
}

// The comma goes in front of a value once there is text before it, so {"new", "open"} gives
// "new,open" with none at the end. An empty list gives an empty string, which ListCasesWithContext
// then leaves out of the query.
std::string joined(const std::vector<std::string>& values) {
  std::string out;
  for (const std::string& v : values) out += (out.empty() ? "" : ",") + v;
  return out;
}

// The shared body of the entity and telemetry updates. With both texts empty it is an empty
// object, and the PATCH is still sent with it.
base::Object noteAndVerdict(const std::string& note, const std::string& verdict) {
  base::Object body;
  putText(body, "note", note);
  putText(body, "verdict", verdict);
  return body;
}

}  // namespace

// The return type is qualified because inside Organization the plain name Cases means this method.
// The result only refers to the organization, so making one for each use costs little.
halvora::Cases Organization::Cases() { return halvora::Cases(*this); }

// Read from the organization on each use; Cases keeps no copy of its own.
const std::string& Cases::oid() const { return org_.GetOID(); }

// Every request to the service leaves through here, so this is the one place where the context is
// attached and the route chosen. The call is taken by value because it is used up by the sending.
base::Expected<Dict> Cases::request(const base::Context& ctx, RestCall call) {
  call.Context(ctx);
  return GetFromService<Dict>(org_, kCasesService, std::move(call));
}

base::Expected<Dict> Cases::request(const base::Context& ctx, RestCall call,
                                    const base::Value& body) {
  // This must come before WriteJSON, as the written text no longer shows that a null was once a
  // NaN. On a hit nothing is sent, and the error reads "failed to marshal cases request body:
  // unsupported value: NaN".
  if (const char* what = unwritable(body)) {
    return base::Wrapf(
        base::Error(fmt::format("unsupported value: {}", what), base::ErrorKind::kInvalid),
        "failed to marshal cases request body: {}");
  }
  // The body has to be set before the call is moved into the other overload.
  call.Body(base::WriteJSON(body));
  return request(ctx, std::move(call));
}

base::Expected<Dict> Cases::ListCasesWithContext(const base::Context& ctx,
                                                 const CaseListFilters& f) {
  RestCall call("GET", {"cases"});
  // Requests that are not about one case name the organization as "oids" in the query, while those
  // built by onCase use "oid". The two names are not interchangeable.
  call.Query("oids", oid());
  // Each filter is first turned into text so that a single rule can decide what is sent. A
  // PageSize of 0 becomes an empty text and is dropped, while -5 becomes "-5" and is sent.
  // SensorID travels under the shorter name "sid".
  const std::pair<const char*, std::string> texts[] = {
      {"status", joined(f.Status)},
      {"severity", joined(f.Severity)},
      {"classification", joined(f.Classification)},
      {"assignee", f.Assignee},
      {"search", f.Search},
      {"sid", f.SensorID},
      {"tag", joined(f.Tag)},
      {"sort", f.Sort},
      {"order", f.Order},
      {"page_size", f.PageSize != 0 ? std::to_string(f.PageSize) : std::string()},
      {"page_token", f.PageToken}};
  // Empty is the only reason to skip a filter; no value is checked against a list of known ones.
  for (const auto& [key, value] : texts) {
    if (!value.empty()) call.Query(key, value);
  }
  return request(ctx, std::move(call));
}

// With nothing below the case number, the path is the case itself: cases/<number>.
base::Expected<Dict> Cases::GetCaseWithContext(const base::Context& ctx, int64_t caseNumber) {
  return request(ctx, onCase("GET", caseNumber, {}, oid()));
}

base::Expected<Dict> Cases::CreateCase(const CreateCaseOptions& options) {
  // Starts as an empty object rather than a default Dict, which would be null, so the extension
  // receives an object even when no option is set.
  Dict data = Dict::Empty();
  // Tests for null, not for emptiness: a detection that is an empty object is still sent.
  if (!options.Detection.IsNull()) data["detection"] = options.Detection.ToValue();
  putText(data, "severity", options.Severity);
  putText(data, "summary", options.Summary);
  Dict reply;
  // The reply is filled in through Into while the call runs, so it is meaningful only once sent
  // has been found good. On failure the reply is dropped and the error is returned with a prefix
  // naming the operation.
  if (auto sent = org_.ExtensionRequest(Into(reply), "ext-cases", "create_case", data, false);
      !sent) {
    return base::Wrapf(std::move(sent).error(), "failed to create case: {}");
  }
  return reply;
}

// A null in fields means "leave this member alone", because withoutNulls removes it before the
// body is written. The service therefore never sees a top-level null from this call.
base::Expected<Dict> Cases::UpdateCaseWithContext(const base::Context& ctx, int64_t caseNumber,
                                                  const Dict& fields) {
  RestCall call = onCase("PATCH", caseNumber, {}, oid());
  return request(ctx, std::move(call), withoutNulls(fields));
}

base::Expected<Dict> Cases::BulkUpdateWithContext(const base::Context& ctx,
                                                  const std::vector<int64_t>& caseNumbers,
                                                  const Dict& fields) {
  // The path names no case, so the organization goes in the body as "oid" beside the case numbers,
  // not in the query as onCase would put it. The same changes, stripped of nulls, apply to all the
  // listed cases.
  RestCall call("POST", {"cases", "bulk-update"});
  return request(ctx, std::move(call),
                 base::Object{{"oid", oid()},
                              {"case_numbers", numbers(caseNumbers)},
                              {"update", withoutNulls(fields)}});
}

base::Expected<Dict> Cases::MergeWithContext(const base::Context& ctx, int64_t targetCaseNumber,
                                             const std::vector<int64_t>& sourceNumbers) {
  // As in the bulk update, the organization and all case numbers travel in the body. The target
  // stands apart from the sources, so swapping the arguments changes which case is named as the
  // one merged into.
  RestCall call("POST", {"cases", "merge"});
  return request(ctx, std::move(call),
                 base::Object{{"oid", oid()},
                              {"target_case_number", targetCaseNumber},
                              {"source_case_numbers", numbers(sourceNumbers)}});
}

base::Expected<Dict> Cases::AddNoteWithContext(const base::Context& ctx, int64_t caseNumber,
                                               const std::string& content,
                                               const AddNoteOptions& options) {
  // The content is always in the body, even when empty; only the note type and the visibility are
  // optional.
  base::Object body{{"content", content}};
  putText(body, "note_type", options.NoteType);
  // Tests whether a value is present, not whether it is true. Without one the key is absent and
  // the choice is left to the service; an explicit false is sent as false.
  if (options.IsPublic) body["is_public"] = *options.IsPublic;
  RestCall call = onCase("POST", caseNumber, {"notes"}, oid());
  return request(ctx, std::move(call), body);
}

base::Expected<Dict> Cases::UpdateNoteVisibilityWithContext(const base::Context& ctx,
                                                            int64_t caseNumber,
                                                            const std::string& noteID,
                                                            bool isPublic) {
  // The note is identified by the path alone, as in cases/42/notes/<noteID>, and the body holds
  // nothing but the flag, so the note's text is not sent again.
  RestCall call = onCase("PATCH", caseNumber, {"notes", noteID}, oid());
  return request(ctx, std::move(call), base::Object{{"is_public", isPublic}});
}

base::Expected<Dict> Cases::ListDetectionsWithContext(const base::Context& ctx,
                                                      int64_t caseNumber) {
  // No paging or filter is sent, so the reply is whatever the service returns for the case by
  // default.
  return request(ctx, onCase("GET", caseNumber, {"detections"}, oid()));
}

base::Expected<Dict> Cases::AddDetectionWithContext(const base::Context& ctx, int64_t caseNumber,
                                                    const Dict& detection) {
  RestCall call = onCase("POST", caseNumber, {"detections"}, oid());
  // The detection is wrapped under its own key rather than being the body itself. Unlike in
  // CreateCase, that key is there whatever the Dict holds.
  return request(ctx, std::move(call), base::Object{{"detection", detection.ToValue()}});
}

base::Expected<Dict> Cases::RemoveDetectionWithContext(const base::Context& ctx, int64_t caseNumber,
                                                       const std::string& detectionID) {
  // The removals need no body: the path names both the case and the item, so they use the shorter
  // request overload.
  return request(ctx, onCase("DELETE", caseNumber, {"detections", detectionID}, oid()));
}

base::Expected<Dict> Cases::ListEntitiesWithContext(const base::Context& ctx, int64_t caseNumber) {
  return request(ctx, onCase("GET", caseNumber, {"entities"}, oid()));
}

base::Expected<Dict> Cases::AddEntityWithContext(const base::Context& ctx, int64_t caseNumber,
                                                 const std::string& entityType,
                                                 const std::string& entityValue,
                                                 const EntityOptions& options) {
  // The type and value are what define the entity and are sent even when empty, while note and
  // verdict appear only when they hold text.
  base::Object body{{"entity_type", entityType}, {"entity_value", entityValue}};
  putText(body, "note", options.Note);
  putText(body, "verdict", options.Verdict);
  RestCall call = onCase("POST", caseNumber, {"entities"}, oid());
  return request(ctx, std::move(call), body);
}

base::Expected<Dict> Cases::UpdateEntityWithContext(const base::Context& ctx, int64_t caseNumber,
                                                    const std::string& entityID,
                                                    const EntityOptions& options) {
  // Only the note and verdict can be changed this way. The entity's type and value are not
  // parameters, and the entity is found by its ID in the path.
  RestCall call = onCase("PATCH", caseNumber, {"entities", entityID}, oid());
  return request(ctx, std::move(call), noteAndVerdict(options.Note, options.Verdict));
}

base::Expected<Dict> Cases::RemoveEntityWithContext(const base::Context& ctx, int64_t caseNumber,
                                                    const std::string& entityID) {
  return request(ctx, onCase("DELETE", caseNumber, {"entities", entityID}, oid()));
}

base::Expected<Dict> Cases::SearchEntitiesWithContext(const base::Context& ctx,
                                                      const std::string& entityType,
                                                      const std::string& entityValue) {
  // The path starts at "entities", not at a case, so onCase does not fit and the organization is
  // given as "oids".
  RestCall call("GET", {"entities", "search"});
  call.Query("oids", oid()).Query("entity_type", entityType).Query("entity_value", entityValue);
  return request(ctx, std::move(call));
}

base::Expected<Dict> Cases::ListTelemetryWithContext(const base::Context& ctx, int64_t caseNumber) {
  return request(ctx, onCase("GET", caseNumber, {"telemetry"}, oid()));
}

base::Expected<Dict> Cases::AddTelemetryWithContext(const base::Context& ctx, int64_t caseNumber,
                                                    const Dict& event,
                                                    const TelemetryOptions& options) {
  // Same shape as adding an entity, but the event is a whole JSON object under one key. A NaN or
  // infinity anywhere inside it makes request refuse the call.
  base::Object body{{"event", event.ToValue()}};
  putText(body, "note", options.Note);
  putText(body, "verdict", options.Verdict);
  RestCall call = onCase("POST", caseNumber, {"telemetry"}, oid());
  return request(ctx, std::move(call), body);
}

base::Expected<Dict> Cases::UpdateTelemetryWithContext(const base::Context& ctx, int64_t caseNumber,
                                                       const std::string& telemetryID,
                                                       const TelemetryOptions& options) {
  // Takes the same body as the entity update; only the path segment differs.
  RestCall call = onCase("PATCH", caseNumber, {"telemetry", telemetryID}, oid());
  return request(ctx, std::move(call), noteAndVerdict(options.Note, options.Verdict));
}

base::Expected<Dict> Cases::RemoveTelemetryWithContext(const base::Context& ctx, int64_t caseNumber,
                                                       const std::string& telemetryID) {
  return request(ctx, onCase("DELETE", caseNumber, {"telemetry", telemetryID}, oid()));
}

base::Expected<Dict> Cases::ListArtifactsWithContext(const base::Context& ctx, int64_t caseNumber) {
  return request(ctx, onCase("GET", caseNumber, {"artifacts"}, oid()));
}

base::Expected<Dict> Cases::AddArtifactWithContext(const base::Context& ctx, int64_t caseNumber,
                                                   const std::string& path,
                                                   const std::string& source,
                                                   const ArtifactOptions& options) {
  // Path and source go out as given, as plain texts in the body: this call sends no file content.
  base::Object body{{"path", path}, {"source", source}};
  putText(body, "artifact_type", options.ArtifactType);
  putText(body, "note", options.Note);
  putText(body, "verdict", options.Verdict);
  RestCall call = onCase("POST", caseNumber, {"artifacts"}, oid());
  return request(ctx, std::move(call), body);
}

base::Expected<Dict> Cases::RemoveArtifactWithContext(const base::Context& ctx, int64_t caseNumber,
                                                      const std::string& artifactID) {
  return request(ctx, onCase("DELETE", caseNumber, {"artifacts", artifactID}, oid()));
}

// A case reply without a record (an empty body or null) still gets its lists, in a record of
// their own, rather than losing them.
base::Expected<Dict> Cases::ExportCaseWithContext(const base::Context& ctx, int64_t caseNumber) {
  // The case is read first, so if that fails none of the four lists is asked for. The five reads
  // are separate requests, so a change made between them can show in a later part and not in an
  // earlier one.
  TRY_ASSIGN(Dict record, GetCaseWithContext(ctx, caseNumber));
  TRY_ASSIGN(const Dict detections, ListDetectionsWithContext(ctx, caseNumber));
  TRY_ASSIGN(const Dict entities, ListEntitiesWithContext(ctx, caseNumber));
  TRY_ASSIGN(const Dict telemetry, ListTelemetryWithContext(ctx, caseNumber));
  TRY_ASSIGN(const Dict artifacts, ListArtifactsWithContext(ctx, caseNumber));
  // The record is filled only after all the reads have succeeded, so a partial export is never
  // returned. Each key replaces a member of the same name in the case's reply. The list reply is
  // stored whole: if it is {"detections": [...]}, the array ends up at
  // record["detections"]["detections"].
  record["detections"] = base::ToValue(detections);
  record["entities"] = base::ToValue(entities);
  record["telemetry"] = base::ToValue(telemetry);
  record["artifacts"] = base::ToValue(artifacts);
  return record;
}

base::Expected<Dict> Cases::ReportSummaryWithContext(const base::Context& ctx,
                                                     const std::string& from, const std::string& to,
                                                     const std::string& groupBy) {
  RestCall call("GET", {"reports", "summary"});
  // Both ends of the range are sent as they were given, even when empty, and their format is not
  // checked here. Only the grouping may be left out.
  call.Query("oids", oid()).Query("from", from).Query("to", to);
  if (!groupBy.empty()) call.Query("group_by", groupBy);
  return request(ctx, std::move(call));
}

base::Expected<Dict> Cases::DashboardCountsWithContext(const base::Context& ctx) {
  // The move hands the temporary call over to request after Query has added to it; the temporary
  // lives until the end of this full expression.
  return request(ctx, std::move(RestCall("GET", {"dashboard", "counts"}).Query("oids", oid())));
}

base::Expected<Dict> Cases::GetConfigWithContext(const base::Context& ctx) {
  // Here the organization is a path segment, config/<oid>, and no query is needed.
  return request(ctx, RestCall("GET", {"config", oid()}));
}

base::Expected<Dict> Cases::SetConfigWithContext(const base::Context& ctx, const Dict& config) {
  RestCall call("PUT", {"config", oid()});
  // No withoutNulls here, in contrast to UpdateCase: a null in the configuration reaches the
  // service as null. A non-finite number is still refused.
  return request(ctx, std::move(call), base::ToValue(config));
}

base::Expected<Dict> Cases::ListAssigneesWithContext(const base::Context& ctx) {
  return request(ctx, std::move(RestCall("GET", {"assignees"}).Query("oids", oid())));
}

base::Expected<Dict> Cases::ListOrgsWithContext(const base::Context& ctx) {
  // The one service request here that names the organization neither in its path nor in its query
  // or body.
  return request(ctx, RestCall("GET", {"orgs"}));
}

// The plain forms: the same calls on a context that is never cancelled.

base::Expected<Dict> Cases::ListCases(const CaseListFilters& filters) {
  // The temporary context outlives the whole call, since it is bound to a reference parameter
  // until the full expression ends. The same holds for the forms below.
  return ListCasesWithContext(base::Context(), filters);
}
base::Expected<Dict> Cases::GetCase(int64_t caseNumber) {
  return GetCaseWithContext(base::Context(), caseNumber);
}
base::Expected<Dict> Cases::UpdateCase(int64_t caseNumber, const Dict& fields) {
  return UpdateCaseWithContext(base::Context(), caseNumber, fields);
}
base::Expected<Dict> Cases::BulkUpdate(const std::vector<int64_t>& caseNumbers,
                                       const Dict& fields) {
  return BulkUpdateWithContext(base::Context(), caseNumbers, fields);
}
base::Expected<Dict> Cases::Merge(int64_t targetCaseNumber,
                                  const std::vector<int64_t>& sourceNumbers) {
  return MergeWithContext(base::Context(), targetCaseNumber, sourceNumbers);
}
base::Expected<Dict> Cases::AddNote(int64_t caseNumber, const std::string& content,
                                    const AddNoteOptions& options) {
  return AddNoteWithContext(base::Context(), caseNumber, content, options);
}
base::Expected<Dict> Cases::UpdateNoteVisibility(int64_t caseNumber, const std::string& noteID,
                                                 bool isPublic) {
  return UpdateNoteVisibilityWithContext(base::Context(), caseNumber, noteID, isPublic);
}
base::Expected<Dict> Cases::ListDetections(int64_t caseNumber) {
  return ListDetectionsWithContext(base::Context(), caseNumber);
}
base::Expected<Dict> Cases::AddDetection(int64_t caseNumber, const Dict& detection) {
  return AddDetectionWithContext(base::Context(), caseNumber, detection);
}
base::Expected<Dict> Cases::RemoveDetection(int64_t caseNumber, const std::string& detectionID) {
  return RemoveDetectionWithContext(base::Context(), caseNumber, detectionID);
}
base::Expected<Dict> Cases::ListEntities(int64_t caseNumber) {
  return ListEntitiesWithContext(base::Context(), caseNumber);
}
base::Expected<Dict> Cases::AddEntity(int64_t caseNumber, const std::string& entityType,
                                      const std::string& entityValue,
                                      const EntityOptions& options) {
  return AddEntityWithContext(base::Context(), caseNumber, entityType, entityValue, options);
}
base::Expected<Dict> Cases::UpdateEntity(int64_t caseNumber, const std::string& entityID,
                                         const EntityOptions& options) {
  // The options have no default here, unlike when adding an entity, so a caller has to say what is
  // to change.
  return UpdateEntityWithContext(base::Context(), caseNumber, entityID, options);
}
base::Expected<Dict> Cases::RemoveEntity(int64_t caseNumber, const std::string& entityID) {
  return RemoveEntityWithContext(base::Context(), caseNumber, entityID);
}
base::Expected<Dict> Cases::SearchEntities(const std::string& entityType,
                                           const std::string& entityValue) {
  return SearchEntitiesWithContext(base::Context(), entityType, entityValue);
}
base::Expected<Dict> Cases::ListTelemetry(int64_t caseNumber) {
  return ListTelemetryWithContext(base::Context(), caseNumber);
}
base::Expected<Dict> Cases::AddTelemetry(int64_t caseNumber, const Dict& event,
                                         const TelemetryOptions& options) {
  return AddTelemetryWithContext(base::Context(), caseNumber, event, options);
}
base::Expected<Dict> Cases::UpdateTelemetry(int64_t caseNumber, const std::string& telemetryID,
                                            const TelemetryOptions& options) {
  return UpdateTelemetryWithContext(base::Context(), caseNumber, telemetryID, options);
}
base::Expected<Dict> Cases::RemoveTelemetry(int64_t caseNumber, const std::string& telemetryID) {
  return RemoveTelemetryWithContext(base::Context(), caseNumber, telemetryID);
}
base::Expected<Dict> Cases::ListArtifacts(int64_t caseNumber) {
  return ListArtifactsWithContext(base::Context(), caseNumber);
}
base::Expected<Dict> Cases::AddArtifact(int64_t caseNumber, const std::string& path,
                                        const std::string& source, const ArtifactOptions& options) {
  return AddArtifactWithContext(base::Context(), caseNumber, path, source, options);
}
base::Expected<Dict> Cases::RemoveArtifact(int64_t caseNumber, const std::string& artifactID) {
  return RemoveArtifactWithContext(base::Context(), caseNumber, artifactID);
}
base::Expected<Dict> Cases::ExportCase(int64_t caseNumber) {
  // All five reads share one context that cannot be cancelled, so the export stops early only if
  // one of them fails.
  return ExportCaseWithContext(base::Context(), caseNumber);
}
base::Expected<Dict> Cases::ReportSummary(const std::string& from, const std::string& to,
                                          const std::string& groupBy) {
  return ReportSummaryWithContext(base::Context(), from, to, groupBy);
}
base::Expected<Dict> Cases::DashboardCounts() {
  return DashboardCountsWithContext(base::Context());
}
base::Expected<Dict> Cases::GetConfig() { return GetConfigWithContext(base::Context()); }
base::Expected<Dict> Cases::SetConfig(const Dict& config) {
  // Follows the same path as the form with a context, so nulls are kept and non-finite numbers
  // refused here too.
  return SetConfigWithContext(base::Context(), config);
}
base::Expected<Dict> Cases::ListAssignees() { return ListAssigneesWithContext(base::Context()); }
base::Expected<Dict> Cases::ListOrgs() { return ListOrgsWithContext(base::Context()); }

}  // namespace halvora
