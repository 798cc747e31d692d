/*
 * Sends organization requests whose answers mostly come back as a plain Dict, with failures
 * prefixed by what was attempted. Audit logs are instead gathered over several requests, each
 * carrying the cursor the last one returned. The extension listing folds two answer shapes into
 * one map by name. Bulk tagging and untagging share one helper that lists the sensors first and
 * then works through them in turn, so one sensor's failure does not stop the others.
 */
#include "lib/halvora/org_extras.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "base/fields.h"
#include "lib/halvora/organization.h"
#include "lib/halvora/rest_call.h"
#include "lib/halvora/sensor.h"

namespace halvora {

// One page of audit logs.
struct auditLogsResponse {
  std::vector<Dict> Events;
  // Empty on the last page, which is what ends the read loop.
  std::string NextCursor;
};

}  // namespace halvora

// A specialization of a base template has to stand in a namespace that encloses base, so halvora
// is closed before it and reopened after. It must also come before the Get call that uses it.
template <>
constexpr auto base::kFields<halvora::auditLogsResponse> =
    base::Fields(base::Field("events", &halvora::auditLogsResponse::Events),
                 base::Field("next_cursor", &halvora::auditLogsResponse::NextCursor));

namespace halvora {

namespace {

constexpr const char* kAuditLogsFailed = "failed to get audit logs";

}  // namespace

base::Expected<std::vector<Dict>> Organization::GetAuditLogs(const GetAuditLogsOptions& options) {
  // The context is a fresh one, so the caller has no means to cancel this form.
  return GetAuditLogsWithContext(base::Context(), options);
}

// Reads page after page until the cursor runs out or the limit is reached; a failed page fails
// the whole call, and a cancelled context sends no further page.
base::Expected<std::vector<Dict>> Organization::GetAuditLogsWithContext(
    const base::Context& ctx, const GetAuditLogsOptions& options) {
  std::vector<Dict> out;
  // The starting cursor asks for the first page. It must not be empty, or the loop would end
  // before sending anything.
  std::string cursor = "-";
  while (!cursor.empty()) {
    if (ctx.Done()) return base::Wrapf(*ctx.Err(), "{1}: {0}", kAuditLogsFailed);
    RestCall call("GET", {"insight", GetOID(), "audit"});
    call.Query("start", std::to_string(options.Start))
        .Query("end", std::to_string(options.End))
        .Query("cursor", cursor);
    // The full limit goes out with each page, not what is left of it, so the total is enforced by
    // the count below.
    if (options.Limit != 0) call.Query("limit", std::to_string(options.Limit));
    if (!options.EventType.empty()) call.Query("event_type", options.EventType);
    if (!options.SID.empty()) call.Query("sid", options.SID);
    TRY_ASSIGN(auditLogsResponse page,
               call.Context(ctx).ErrorPrefix(kAuditLogsFailed).Get<auditLogsResponse>(client()));
    for (Dict& event : page.Events) {
      out.push_back(std::move(event));
      // With a limit of 5 and pages of 3 events, the second page adds two and the call returns,
      // its third event dropped and its cursor unused.
      if (options.Limit != 0 && static_cast<int64_t>(out.size()) == options.Limit) return out;
    }
    cursor = std::move(page.NextCursor);
  }
  return out;
}

base::Expected<Dict> Organization::GetQuotaUsage() {
  return RestCall("GET", {"quota_usage", GetOID()})
      .ErrorPrefix("failed to get quota usage")
      .Get<Dict>(client());
}

base::Expected<Dict> Organization::GetGroupLogs(const std::string& groupID) {
  return RestCall("GET", {"groups", groupID, "logs"})
      .ErrorPrefix(fmt::format("failed to get logs for group {:?}", groupID))
      .Get<Dict>(client());
}

base::Expected<Dict> Organization::ResolveARL(const std::string& arl) {
  return RestCall("GET", {"arl", GetOID()})
      .Query("arl", arl)
      .ErrorPrefix(fmt::format("failed to resolve ARL {:?}", arl))
      .Get<Dict>(client());
}

base::Expected<Dict> Organization::RenameOrg(const std::string& name) {
  return RestCall("POST", {"orgs", GetOID(), "name"})
      .Form("name", name)
      .ErrorPrefix(fmt::format("failed to rename org to {:?}", name))
      .Get<Dict>(client());
}

base::Expected<Dict> Organization::ExportSensors() {
  return RestCall("POST", {"export", GetOID(), "sensors"})
      .ErrorPrefix("failed to export sensors")
      .Get<Dict>(client());
}

namespace {

// The platform answers with either a list of definitions or one object of them by name.
base::Expected<Dict> extensionDefinitions(const base::Value& answer) {
  // A null answer means no definitions, not a failure.
  if (answer.is_null()) return Dict::Empty();
  if (answer.is_object()) return Dict(answer.get_object());
  if (!answer.is_array())
    return base::Error("extension definitions are neither a list nor an object");
  Dict out = Dict::Empty();
  for (const base::Value& element : answer.get_array()) {
    if (!element.is_object()) return base::Error("an extension definition is not an object");
    const base::Value* name = element.get_object().if_contains("name");
    // An element without a non-empty string name has no key to be stored under and is skipped,
    // whereas one that is not an object fails the whole conversion.
    if (name == nullptr || !name->is_string() || name->get_string().empty()) continue;
    out[name->get_string()] = element;  // a later one of the same name wins
  }
  return out;
}

}  // namespace

base::Expected<Dict> Organization::ListAvailableExtensions() {
  constexpr const char* kFailed = "failed to list available extensions";
  base::Value answer;
  // The answer is taken as a raw value because its shape is known only once it has arrived.
  TRY(RestCall("GET", {"extension", "definition"})
          .ErrorPrefix(kFailed)
          .Send(client(), IntoValue(answer)));
  auto defs = extensionDefinitions(answer);
  // The prefix set on the request covers the request's own failures. A wrongly shaped answer is
  // found only afterwards, so the same prefix is added by hand; {0} is the wrapped error and {1}
  // the prefix.
  if (!defs) return base::Wrapf(std::move(defs).error(), "{1}: {0}", kFailed);
  return defs;
}

namespace {

using SensorCall = std::function<base::Expected<void>(Sensor&)>;

// Runs each on every sensor the selector lists. The tag is only recorded in the result; the change
// itself is up to each. When the listing fails, the error is set and the result holds just the
// selector and tag, with zero counts. Failures of single sensors go into Errors and leave the
// returned error unset, so callers must look at both.
std::pair<MassTagResult, std::optional<base::Error>> tagAll(Organization& org,
                                                            const std::string& selector,
                                                            const std::string& tag,
                                                            const SensorCall& each) {
  std::pair<MassTagResult, std::optional<base::Error>> out;
  MassTagResult& result = out.first;
  result.Selector = selector;
  result.Tag = tag;
  auto sensors = org.ListSensorsFromSelector(selector);
  if (!sensors) {
    out.second = base::Wrapf(std::move(sensors).error(),
                             "failed to list sensors for selector "
                             "{1:?}: {0}",
                             selector);
    return out;
  }
  result.Matched = static_cast<int64_t>(sensors->size());
  for (auto& [sid, sensor] : *sensors) {
    if (auto r = each(sensor); r) {
      ++result.Succeeded;
    } else {
      // Every sensor ends up in one of the two tallies: with 3 matched and one refused, Succeeded
      // is 2 and Errors has one entry.
      result.Errors.emplace(sid, std::move(r).error());
    }
  }
  return out;
}

}  // namespace

std::pair<MassTagResult, std::optional<base::Error>> Organization::MassTag(
    const std::string& selector, const std::string& tag, int64_t ttlSeconds) {
  // Whole seconds as a duration, saturating where nanoseconds would overflow; 0 or less is
  // no time to live at all, and must not wrap round into a positive one.
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  // The clamp must come before the conversion. kMaxSeconds is 9223372036, so anything larger stops
  // there, and -5 becomes 0.
  const base::Duration ttl = std::chrono::seconds(std::clamp<int64_t>(ttlSeconds, 0, kMaxSeconds));
  return tagAll(*this, selector, tag, [&](Sensor& s) { return s.AddTag(tag, ttl); });
}

std::pair<MassTagResult, std::optional<base::Error>> Organization::MassUntag(
    const std::string& selector, const std::string& tag) {
  return tagAll(*this, selector, tag, [&](Sensor& s) { return s.RemoveTag(tag); });
}

}  // namespace halvora
