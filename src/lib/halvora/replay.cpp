/*
 * Replays a detection rule over given events or over a sensor's recorded ones. The request becomes
 * a JSON body with a rule source and an event source, which goes out through the same URL lookup
 * and postJSON as queries. Unlike a query, a refusal by the service comes back as a response with
 * Error set, so callers must check that field as well as the returned error.
 */
#include "base/json.h"
#include "lib/halvora/http_transport.h"
#include "lib/halvora/organization.h"
#include "lib/halvora/query.h"

template <>
constexpr auto base::kFields<halvora::ReplayResult> =
    base::Fields(base::Field("action", &halvora::ReplayResult::Action),
                 base::Field("data", &halvora::ReplayResult::Data));

template <>
constexpr auto base::kFields<halvora::ReplayDRRuleResponse> =
    base::Fields(base::Field("error", &halvora::ReplayDRRuleResponse::Error).OmitEmpty(),
                 base::Field("stats", &halvora::ReplayDRRuleResponse::Stats),
                 base::Field("results", &halvora::ReplayDRRuleResponse::Results),
                 base::Field("did_match", &halvora::ReplayDRRuleResponse::DidMatch),
                 base::Field("traces", &halvora::ReplayDRRuleResponse::Traces).OmitEmpty(),
                 base::Field("is_dry_run", &halvora::ReplayDRRuleResponse::IsDryRun));

namespace halvora {
namespace {

constexpr base::Duration kReplayLimit = std::chrono::seconds(300);

base::Value dictList(const std::vector<Dict>& list) {
  base::Array out;
  for (const Dict& d : list) out.push_back(d.ToValue());
  return out;
}

// Unset names, selectors, times and limits are left out instead of being sent as empty or zero.
base::Value replayBody(const std::string& oid, const ReplayDRRuleRequest& r) {
  base::Object rule;
  if (!r.RuleName.empty()) rule["rule_name"] = r.RuleName;
  if (!r.Namespace.empty()) rule["namespace"] = r.Namespace;
  // Tests whether a rule is set, not whether it has content, so an empty one is sent as {}.
  if (r.Rule) rule["rule"] = r.Rule->AsObject();

  base::Object source{{"stream", r.Stream.empty() ? "event" : r.Stream}};
  // Inline events win: with one event and a SID both given, the SID, selector and times are not
  // sent.
  if (!r.Events.empty()) {
    source["events"] = dictList(r.Events);
  } else {
    base::Object sensors;
    if (!r.SID.empty()) sensors["sid"] = r.SID;
    if (!r.SIDs.empty()) {
      base::Array sids;
      for (const std::string& s : r.SIDs) sids.push_back(base::Value(s));
      sensors["sids"] = std::move(sids);
    }
    if (!r.Selector.empty()) sensors["selector"] = r.Selector;
    if (r.StartTime > 0) sensors["start_time"] = r.StartTime;
    if (r.EndTime > 0) sensors["end_time"] = r.EndTime;
    // Sent even when no sensor field is set, as an empty object.
    source["sensor_events"] = std::move(sensors);
  }

  base::Object body{{"oid", oid},
                    {"rule_source", std::move(rule)},
                    {"event_source", std::move(source)},
                    {"trace", r.Trace},
                    {"is_dry_run", r.DryRun}};
  if (r.LimitEvent != 0) body["limit_event"] = r.LimitEvent;
  if (r.LimitEval != 0) body["limit_eval"] = r.LimitEval;
  return body;
}

}  // namespace

base::Expected<ReplayDRRuleResponse> Organization::ReplayDRRule(
    const ReplayDRRuleRequest& request) {
  return ReplayDRRuleWithContext(base::Context(), request);
}

base::Expected<ReplayDRRuleResponse> Organization::ReplayDRRuleWithContext(
    const base::Context& ctx, const ReplayDRRuleRequest& request) {
  TRY_ASSIGN(const std::string url, replayServiceURL());
  TRY_ASSIGN(
      const HttpAnswer answer,
      postJSON(ctx, replayQueryURL(url), replayBody(GetOID(), request), kReplayLimit, "replay"));
  ReplayDRRuleResponse out;
  // Decoded whatever the status, because a refusal may carry its own explanation in "error".
  const auto decoded = Into(out)(answer.Body);
  if (!decoded && answer.Status == 200) {
    return base::Errorf("failed to parse replay response: {}", decoded.error());
  }
  // Decoding may have filled some members before failing, so they are cleared. A 500 with an HTML
  // page thus gives a blank response whose Error holds the status and the page, while a 400 with
  // {"error": "bad rule"} decodes and keeps "bad rule".
  if (!decoded) out = ReplayDRRuleResponse();
  // A refusal the service did not explain ({} with a 401) must not read as a clean run.
  if (answer.Status != 200 && out.Error.empty()) {
    out.Error = fmt::format("replay request failed with status {}: {}", answer.Status, answer.Body);
  }
  return out;
}

}  // namespace halvora
